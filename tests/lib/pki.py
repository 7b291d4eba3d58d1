"""Creates the throwaway certificate authorities and server certificates of the tests, the demo and
the benchmark: ca.pem, and server.pem with server.key for localhost, among others.

Usage: pki.py FOLDER. Nothing here is committed: every key is made when it is first needed, and
made anew when the certificates near their end.

pki.py --reachable-folder FOLDER prints FOLDER when every user can reach it (the cases that run the
updater as user nobody read the authority), and otherwise a new folder under /tmp for it.
"""
import os
import stat
import subprocess
import sys
import tempfile

CURVE = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def make_ca(folder, name):
    openssl("req", "-x509", *CURVE, "-keyout", f"{name}.key", "-out", f"{name}.pem", "-days", "30",
            "-subj", f"/CN=korvix updater test authority {name}",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign",
            cwd=folder)


def make_server_cert(folder, name, ca, names, days):
    openssl("req", *CURVE, "-keyout", f"{name}.key", "-out", f"{name}.csr", "-subj", f"/CN={names[0]}", cwd=folder)
    with open(os.path.join(folder, f"{name}.ext"), "w") as ext:
        alt = ",".join(f"IP:{n}" if n[0].isdigit() or ":" in n else f"DNS:{n}" for n in names)
        ext.write(f"subjectAltName={alt}\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n")
    openssl("x509", "-req", "-in", f"{name}.csr", "-CA", f"{ca}.pem", "-CAkey", f"{ca}.key", "-CAcreateserial",
            "-out", f"{name}.pem", "-days", str(days), "-extfile", f"{name}.ext", cwd=folder)


def still_valid(certificate, seconds=86400):
    """True when `certificate` is good for at least another day."""
    done = subprocess.run(["openssl", "x509", "-checkend", str(seconds), "-noout", "-in", certificate],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return done.returncode == 0


def reachable_by_everyone(path):
    """True when every existing folder on the way to `path` lets other users through."""
    folder = os.path.abspath(path)
    while True:
        if os.path.isdir(folder) and not os.stat(folder).st_mode & stat.S_IXOTH:
            return False
        if folder == os.path.dirname(folder):
            return True
        folder = os.path.dirname(folder)


def reachable_folder(preferred):
    if reachable_by_everyone(preferred):
        return preferred
    folder = tempfile.mkdtemp(prefix="updater-test-pki-", dir="/tmp")
    os.chmod(folder, 0o755)
    return folder


def check_ours(target):
    """A folder in a shared place (/tmp) that someone else made or can write is never trusted."""
    if not os.path.lexists(target) or not os.stat(os.path.dirname(target)).st_mode & stat.S_IWOTH:
        return
    info = os.lstat(target)
    if not stat.S_ISDIR(info.st_mode) or info.st_uid != os.geteuid() or info.st_mode & 0o022:
        sys.exit(f"pki.py: {target} is not a folder of this user's that only it can write; "
                 "remove it or configure the build again")


def main():
    if sys.argv[1] == "--reachable-folder":
        print(reachable_folder(sys.argv[2]))
        return
    target = os.path.abspath(sys.argv[1])
    check_ours(target)
    if os.path.exists(os.path.join(target, "complete")) and still_valid(os.path.join(target, "server.pem")):
        return
    parent = os.path.dirname(target)
    os.makedirs(parent, exist_ok=True)
    folder = tempfile.mkdtemp(prefix="pki-", dir=parent)
    make_ca(folder, "ca")
    make_ca(folder, "other-ca")
    loopback = ["localhost", "127.0.0.1", "::1"]
    make_server_cert(folder, "server", "ca", loopback, 30)
    make_server_cert(folder, "untrusted", "other-ca", loopback, 30)
    make_server_cert(folder, "wrong-name", "ca", ["wrong-name.example"], 30)
    make_server_cert(folder, "expired", "ca", loopback, -1)
    # The authorities are public; the keys stay readable by their owner only. Tests that run the
    # updater as an ordinary user need to read the authority.
    os.chmod(folder, 0o755)
    for name in os.listdir(folder):
        if name.endswith(".pem"):
            os.chmod(os.path.join(folder, name), 0o644)
    open(os.path.join(folder, "complete"), "w").close()
    if os.path.isdir(target):
        import shutil
        shutil.rmtree(target)
    os.rename(folder, target)


if __name__ == "__main__":
    main()

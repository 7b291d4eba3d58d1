"""publish-build, the publisher's tool: it puts a build, its manifest and (optionally) the
manifest's signature, the build's zsync control file and the updater's own build in the folder the
web server serves as /updates, so that a client never reads a manifest that announces a build not wholly there.

The rooms:
  main.py           the entry: options in, one line and a status out; the publishing and
                    re-signing runs, step by step
  options.py        the command line (the usage text, each option, its checks at the moment it is
                    read, the durations)
  refusal.py        how the tool refuses: one exception with one line, and the exit statuses
  manifest.py       the published names, the manifest's text, the version's checks, digests
  signed_fields.py  the trusted comment, built from the table of signed fields the updater checks
  updater_build.py  what an updater build says without being run: ELF executable or not, the
                    updater version it embeds (its ELF note)
  updater_release.py
                    the updater build published beside the application's (korvix_updater):
                    the checks of --updater's file, its signed fields, the one published kept
  signing.py        minisign: signing, verifying with the clients' public keys, key ids, the date
                    of the signature already published
  workspace.py      temporary files beside their places in the updates folder (a source
                    that changes while it is copied refused), the scratch folder, the store's
                    folder names
  lock.py           one command at a time on a folder: the flock beside it, waited for
  journal.py        a publication made live through a journal, and the healing of one a kill
                    interrupted (completed or undone) by the next command on the folder
  history.py        every version and digest published into the folder, remembered
  checks.py         what must hold before anything goes live (each raises its refusal)
  rollout.py        staged rollouts: the ramp and the cap as signed fields, the share at a moment
  live.py           the live server through curl: its clock before publishing, its files after
  patches.py        --delta's compressed build and patches from the builds kept: what is made,
                    its signed fields (xz_size, patches), those kept by --resign, what --check asks
  patch_file.py     the .kxpatch and .xz files themselves (bsdiff's streams recompressed)
  publications.py   the record of publications (.publications): the builds kept for patches, and
                    the store's files no manifest can name any more, removed a day later
  progress.py       the seconds of a long step, on a terminal

Later options plug in here: an option is one entry in options.py (and a field of Options); what
it publishes or checks is one more step in main.py's runs (a file made from the build, such as a
compressed build or a patch, is one more entry of main.extra_files, which puts it in the store
before the manifest names it) (as the updater's own build is one more
published name and three fields of the signature, and a staged rollout three more fields, their
values from rollout.py).
"""

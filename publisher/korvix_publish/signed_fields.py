"""The trusted comment of a signature: the fields clients check, named by the one table of signed
fields (src/update/trust/signed_fields.tsv, which the updater's checks follow), in its order and
in minisign's form ("name:value", separated by tabs), then minisign's own "file:" and "hashed";
and the fields of a trusted comment already published, read as the updater reads them."""
import collections
import os

from .manifest import MANIFEST
from .refusal import Refused

TABLE = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "src", "update",
                                      "trust", "signed_fields.tsv"))

Field = collections.namedtuple("Field", "name kind meaning")

# The fields that name the updater build published beside the application's: all three when one
# is published, none otherwise.
UPDATER_FIELDS = ("updater_version", "updater_sha256", "updater_size")


def read_table(path=TABLE):
    """The fields of the table: lines "name<TAB>kind<TAB>meaning", "#" lines being comments."""
    try:
        with open(path, encoding="utf-8") as f:
            rows = [line.rstrip("\n") for line in f if line.strip() and not line.startswith("#")]
    except OSError as error:
        raise Refused(f"cannot read the table of signed fields {path}: {error.strerror}")
    fields = []
    for row in rows:
        parts = row.split("\t")
        if len(parts) != 3 or not all(parts):
            raise Refused(f"{path} has a line that is not name<TAB>kind<TAB>meaning: {row!r}")
        fields.append(Field(*parts))
    return fields


def trusted_comment(values):
    """The trusted comment vouching for `values` (field name -> value), one field for each of the
    table, none left out but the UPDATER_FIELDS when `values` has none of them, and those whose
    value is None (the rollout's fields without a rollout): any other field the table names and
    this tool has no value for is a refusal."""
    words = []
    no_updater = not any(name in values for name in UPDATER_FIELDS)
    for field in read_table():
        if no_updater and field.name in UPDATER_FIELDS:
            continue
        if field.name not in values:
            raise Refused(f"the signed field {field.name} of {TABLE} has no value here: publish-build must "
                          "be taught to sign it")
        if values[field.name] is None:
            continue
        value = str(values[field.name])
        if any(c in " \t" for c in value):
            raise Refused(f"a signed {field.name} may not contain blanks: they separate the trusted comment's fields")
        words.append(f"{field.name}:{value}")
    return "\t".join(words + [f"file:{MANIFEST}", "hashed"])


def fields_in(comment):
    """The fields of a trusted comment: name -> the list of its values, in their order. Words are
    separated by blanks (tabs or spaces); a word's name ends at its first ":"; words without one
    are not fields."""
    fields = collections.defaultdict(list)
    for word in comment.replace("\t", " ").split(" "):
        name, colon, value = word.partition(":")
        if colon:
            fields[name].append(value)
    return dict(fields)

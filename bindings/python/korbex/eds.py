"""A node's object dictionary from its CiA 306 electronic data sheet (EDS) or
device configuration file (DCF), read with the standard library's INI parser.

    od = korbex.eds.ObjectDictionary.from_file("drive.eds", node_id=1)
    od["Profile velocity"]          # the entry: index, subindex, kind, access
    od[0x1018]["Vendor-ID"]         # a sub-entry of a record by name
    od[0x1018][1]                   # ... or by number

Names are looked up exactly first, then ignoring case, spaces, hyphens and
underscores. `$NODEID` in values is replaced by the node id given.
"""
import configparser
import difflib
import re

# CiA 301 data types -> the kinds of Master.sdo_read / sdo_write.
DATA_TYPES = {
    0x0001: "bool", 0x0002: "i8", 0x0003: "i16", 0x0004: "i32", 0x0005: "u8", 0x0006: "u16",
    0x0007: "u32", 0x0008: "f32", 0x0009: "str", 0x000A: "bytes", 0x000B: "bytes", 0x000F: "bytes",
    0x0011: "f64", 0x0015: "i64", 0x001B: "u64",
}

READABLE = ("ro", "rw", "rwr", "rww", "const")
WRITABLE = ("wo", "rw", "rwr", "rww")

VAR, ARRAY, RECORD = 0x7, 0x8, 0x9

_SECTION = re.compile(r"^([0-9A-Fa-f]{4})(?:sub([0-9A-Fa-f]{1,2}))?$")


def _normal(name):
    return re.sub(r"[\s_\-]+", "", name).lower()


def _number(text, node_id=None):
    """An EDS number: decimal, 0x hex, or with $NODEID (`$NODEID+0x180`)."""
    if text is None:
        return None
    text = text.strip()
    if not text:
        return None
    if "$NODEID" in text.upper():
        rest = re.sub(r"\$NODEID", "", text, flags=re.I).replace("+", " ").split()
        base = node_id or 0
        return base + sum(_number(r) for r in rest)
    try:
        return int(text, 0)
    except ValueError:
        pass
    try:
        return int(text, 10)  # leading zeros
    except ValueError:
        return float(text)


class Entry:
    """One object or sub-object: index, subindex, name, CiA 301 data type
    code and its kind, access (ro wo rw rwr rww const), default, limits and
    (DCF) the configured value."""

    def __init__(self, index, subindex, name, data_type, access, default=None, low=None, high=None,
                 value=None, pdo_mapping=False, parent=None):
        self.index = index
        self.subindex = subindex
        self.name = name
        self.data_type = data_type
        self.kind = DATA_TYPES.get(data_type, "bytes")
        self.access = access
        self.default = default
        self.low = low
        self.high = high
        self.value = value
        self.pdo_mapping = pdo_mapping
        self.parent = parent

    @property
    def readable(self):
        return self.access in READABLE

    @property
    def writable(self):
        return self.access in WRITABLE

    @property
    def full_name(self):
        return "%s.%s" % (self.parent.name, self.name) if self.parent else self.name

    def __repr__(self):
        return "<Entry 0x%04X:%d %r %s %s>" % (self.index, self.subindex, self.full_name, self.kind, self.access)


class _Keyed:
    """Objects or sub-entries by number and by name (exact, or normalised)."""

    def _register(self, obj):
        self._names.setdefault(obj.name, obj)
        self._names.setdefault(_normal(obj.name), obj)

    def _find(self, name):
        return self._names.get(name) or self._names.get(_normal(name))

    def __contains__(self, key):
        try:
            self[key]
            return True
        except KeyError:
            return False

    def __iter__(self):
        table = self._table()
        return iter(table[k] for k in sorted(table))

    def __len__(self):
        return len(self._table())


class Record(_Keyed):
    """An ARRAY or RECORD object: its sub-entries by number and by name."""

    def __init__(self, index, name, object_type):
        self.index = index
        self.name = name
        self.object_type = object_type
        self.subs = {}
        self._names = {}

    def add(self, entry):
        entry.parent = self
        self.subs[entry.subindex] = entry
        self._register(entry)

    def __getitem__(self, key):
        if isinstance(key, int):
            try:
                return self.subs[key]
            except KeyError:
                raise KeyError("0x%04X (%s) has no sub-index %d" % (self.index, self.name, key)) from None
        found = self._find(key)
        if found is None:
            raise KeyError("0x%04X (%s) has no sub-entry %r (%s)" % (self.index, self.name, key,
                                                                     ", ".join(e.name for e in self)))
        return found

    def _table(self):
        return self.subs

    def __repr__(self):
        return "<Record 0x%04X %r, %d sub-entries>" % (self.index, self.name, len(self.subs))


class ObjectDictionary(_Keyed):
    """The objects of an EDS or DCF file, by index and by name."""

    def __init__(self):
        self.objects = {}  # index -> Entry (VAR) or Record
        self._names = {}
        self.node_id = None
        self.device_info = {}

    @classmethod
    def from_file(cls, path, node_id=None):
        with open(path, "rb") as f:
            raw = f.read()
        try:
            text = raw.decode("utf-8")
        except UnicodeDecodeError:
            text = raw.decode("latin-1")
        return cls.from_text(text, node_id, source=path)

    @classmethod
    def from_text(cls, text, node_id=None, source="<text>"):
        parser = configparser.ConfigParser(interpolation=None, strict=False, comment_prefixes=(";", "#"),
                                           inline_comment_prefixes=None)
        try:
            parser.read_string(text, source=source)
        except configparser.Error as e:
            raise ValueError("%s is not an EDS/DCF file: %s" % (source, e)) from None
        od = cls()
        sections = {s.lower(): s for s in parser.sections()}
        for name in ("DeviceComissioning", "DeviceCommissioning"):
            if name.lower() in sections:
                node = _number(parser[sections[name.lower()]].get("nodeid"))
                if node:
                    od.node_id = node
        if node_id is not None:
            od.node_id = node_id
        if "deviceinfo" in sections:
            od.device_info = dict(parser[sections["deviceinfo"]])
        subs = []
        for section in parser.sections():
            m = _SECTION.match(section)
            if not m:
                continue
            index = int(m.group(1), 16)
            if m.group(2) is not None:
                subs.append((index, int(m.group(2), 16), parser[section]))
                continue
            s = parser[section]
            otype = _number(s.get("objecttype")) or VAR
            name = s.get("parametername", "0x%04X" % index).strip()
            if otype in (ARRAY, RECORD):
                od._add(Record(index, name, otype))
                compact = _number(s.get("compactsubobj"))
                if compact:
                    record = od.objects[index]
                    record.add(Entry(index, 0, "Number of entries", 0x0005, "ro", compact))
                    for i in range(1, compact + 1):
                        record.add(od._entry(index, i, s, od.node_id, "%s%d" % (name, i)))
            else:
                od._add(od._entry(index, 0, s, od.node_id, name))
        for index, sub, s in subs:
            record = od.objects.get(index)
            if not isinstance(record, Record):
                continue
            record.add(od._entry(index, sub, s, od.node_id, s.get("parametername", "sub %d" % sub).strip()))
        if not od.objects:
            raise ValueError("%s holds no object sections ([1000], [1018sub1], ...)" % source)
        return od

    @staticmethod
    def _entry(index, sub, s, node_id, name):
        return Entry(index, sub, name, _number(s.get("datatype")) or 0,
                     (s.get("accesstype") or "rw").strip().lower(),
                     default=_value(s.get("defaultvalue"), node_id), low=_value(s.get("lowlimit"), node_id),
                     high=_value(s.get("highlimit"), node_id), value=_value(s.get("parametervalue"), node_id),
                     pdo_mapping=bool(_number(s.get("pdomapping")) or 0))

    def _add(self, obj):
        self.objects[obj.index] = obj
        self._register(obj)

    def __getitem__(self, key):
        if isinstance(key, tuple):
            index, sub = key
            obj = self[index]
            return obj[sub] if isinstance(obj, Record) else obj
        if isinstance(key, int):
            try:
                return self.objects[key]
            except KeyError:
                raise KeyError("no object 0x%04X in the EDS" % key) from None
        if "." in key and key not in self._names:
            head, tail = key.split(".", 1)
            obj = self[head]
            if isinstance(obj, Record):
                return obj[tail]
        found = self._find(key)
        if found is None:
            close = difflib.get_close_matches(key, [o.name for o in self.objects.values()], n=3)
            raise KeyError("no object named %r in the EDS%s" % (key, " (did you mean %s?)" % ", ".join(
                repr(c) for c in close) if close else ""))
        return found

    def _table(self):
        return self.objects

    def names(self):
        return [o.name for o in self]


def _value(text, node_id):
    if text is None or not text.strip():
        return None
    try:
        return _number(text, node_id)
    except ValueError:
        return text.strip()

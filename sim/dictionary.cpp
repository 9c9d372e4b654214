/*
 * Builds a sorted table of typed entries from static rows and answers lookups on it by binary
 * search over a combined index and sub-index key. The constructor expands the rows, adds the PDO
 * records, sorts, adds the node id to a few initial values and only then copies initial values
 * into live ones; that order matters, because the node id step already searches the table. Reads
 * and writes go through find, and numbers are kept as raw bits cut to the width of their type.
 * Snapshots are plain copies of the table that restore matches entry by entry, so adding an entry
 * makes earlier snapshots unusable.
 */
#include "sim/dictionary.h"

#include <algorithm>
#include <cstring>

namespace sim {
namespace od {

namespace {

// One row: sub-indices first..last of index share type, access and value.
struct Row {
    // Both bounds are inclusive, so first equal to last describes one entry and 1..8 expands to
    // eight entries with the same initial value.
    uint16_t index;
    uint8_t first;
    uint8_t last;
    Type type;
    Access access;
    // Signed 64 bits hold both INT32_MIN and 0x80000000 without change; addRow narrows the value
    // to the row's type.
    int64_t value;
    // Null for numeric rows; addRow turns null into an empty string, since a std::string must not
    // be built from a null pointer.
    const char* text;
};

constexpr Type I8 = Type::I8, I16 = Type::I16, I32 = Type::I32, U8 = Type::U8, U16 = Type::U16,
               U32 = Type::U32, STR = Type::Str, DOM = Type::Domain;
constexpr Access ro = Access::RO, rw = Access::RW, wo = Access::WO;

// Node-id dependent values are filled in by the constructor (COB-IDs).
const Row kRows[] = {
    // Communication area.
    {0x1000, 0, 0, U32, ro, 0x04020192, nullptr},
    {0x1001, 0, 0, U8, ro, 0, nullptr},
    {0x1002, 0, 0, U32, ro, 0, nullptr},
    {0x1003, 0, 0, U8, rw, 0, nullptr},          // writing 0 clears the history
    {0x1003, 1, 8, U32, ro, 0, nullptr},
    {0x1005, 0, 0, U32, rw, 0x80, nullptr},
    {0x1006, 0, 0, U32, rw, 0, nullptr},
    {0x1007, 0, 0, U32, rw, 0, nullptr},
    {0x1008, 0, 0, STR, ro, 0, "Stravon Servo Driver"},
    {0x1009, 0, 0, STR, ro, 0, "1.00"},
    {0x100A, 0, 0, STR, ro, 0, "1.00"},
    {0x100C, 0, 0, U16, rw, 0, nullptr},
    {0x100D, 0, 0, U8, rw, 0, nullptr},
    {0x1010, 0, 0, U8, ro, 1, nullptr},
    {0x1010, 1, 1, U32, rw, 1, nullptr},         // saves on command
    {0x1011, 0, 0, U8, ro, 1, nullptr},
    {0x1011, 1, 1, U32, rw, 1, nullptr},
    {0x1014, 0, 0, U32, rw, 0x80, nullptr},      // + node id
    {0x1015, 0, 0, U16, rw, 0, nullptr},
    {0x1016, 0, 0, U8, ro, 4, nullptr},
    {0x1016, 1, 4, U32, rw, 0, nullptr},
    {0x1017, 0, 0, U16, rw, 0, nullptr},         // from Options
    {0x1018, 0, 0, U8, ro, 4, nullptr},
    {0x1018, 1, 1, U32, ro, 0xEEEE, nullptr},
    {0x1018, 2, 2, U32, ro, 0x1234, nullptr},
    {0x1018, 3, 3, U32, ro, 0x00010001, nullptr},
    {0x1018, 4, 4, U32, ro, 0, nullptr},
    {0x1019, 0, 0, U8, rw, 0, nullptr},
    {0x1029, 0, 0, U8, ro, 6, nullptr},
    {0x1029, 1, 2, U8, rw, 0, nullptr},
    {0x1029, 3, 3, U8, rw, 1, nullptr},
    {0x1029, 4, 6, U8, rw, 0, nullptr},
    {0x1200, 0, 0, U8, ro, 2, nullptr},
    {0x1200, 1, 1, U32, ro, 0x600, nullptr},     // + node id
    {0x1200, 2, 2, U32, ro, 0x580, nullptr},     // + node id
    {0x1280, 0, 0, U8, ro, 3, nullptr},
    {0x1280, 1, 2, U32, rw, 0x80000000, nullptr},
    {0x1280, 3, 3, U8, rw, 0, nullptr},
    // PDO records: see the loop in the constructor.
    {0x1F50, 0, 0, U8, ro, 1, nullptr},
    {0x1F50, 1, 1, DOM, wo, 0, ""},              // program download: write-only

    // Maker area.
    {0x2000, 0, 0, U8, ro, 5, nullptr},
    {0x2000, 1, 1, U16, rw, 0x6721, nullptr},
    {0x2000, 2, 5, U16, rw, 0, nullptr},
    {0x2001, 0, 0, U8, ro, 9, nullptr},
    {0x2001, 1, 3, U32, rw, 0, nullptr},
    {0x2001, 4, 4, U8, rw, 0, nullptr},
    {0x2001, 5, 9, U32, rw, 0, nullptr},
    {0x2002, 0, 0, U8, ro, 10, nullptr},
    {0x2002, 1, 1, U8, ro, 20, nullptr},
    {0x2002, 2, 3, U8, rw, 10, nullptr},
    {0x2002, 4, 4, U8, rw, 0, nullptr},
    {0x2002, 5, 5, U16, rw, 200, nullptr},
    {0x2002, 6, 6, U16, rw, 10, nullptr},
    {0x2002, 7, 7, U16, rw, 500, nullptr},
    {0x2002, 8, 9, U8, rw, 0, nullptr},
    {0x2002, 10, 10, U16, rw, 500, nullptr},
    {0x2003, 0, 0, U8, ro, 6, nullptr},
    {0x2003, 1, 1, U32, rw, 0, nullptr},
    {0x2003, 2, 2, U8, rw, 0, nullptr},
    {0x2003, 3, 3, U32, rw, 0, nullptr},
    {0x2003, 4, 6, U8, rw, 0, nullptr},
    {0x2004, 0, 0, U8, ro, 7, nullptr},
    {0x2004, 1, 2, U8, rw, 0, nullptr},
    {0x2004, 3, 3, U16, rw, 0, nullptr},
    {0x2004, 4, 4, U8, rw, 0, nullptr},
    {0x2004, 5, 5, U16, rw, 0, nullptr},
    {0x2004, 6, 6, U8, rw, 0, nullptr},
    {0x2004, 7, 7, U16, rw, 0, nullptr},
    {0x2005, 0, 0, U8, ro, 8, nullptr},
    {0x2005, 1, 5, U16, rw, 0, nullptr},
    {0x2005, 6, 6, U32, rw, 0, nullptr},
    {0x2005, 7, 7, U16, rw, 0, nullptr},
    {0x2005, 8, 8, U32, rw, 0, nullptr},
    {0x2006, 0, 0, U8, ro, 6, nullptr},
    {0x2006, 1, 1, U8, rw, 0, nullptr},
    {0x2006, 2, 3, U16, rw, 0, nullptr},
    {0x2006, 4, 4, U32, rw, 0, nullptr},
    {0x2006, 5, 6, U16, rw, 0, nullptr},
    {0x2007, 0, 0, U8, ro, 5, nullptr},
    {0x2007, 1, 5, U16, rw, 0, nullptr},
    {0x2008, 0, 0, U8, ro, 17, nullptr},
    {0x2008, 1, 1, U8, rw, 0, nullptr},
    {0x2008, 2, 17, U16, rw, 0, nullptr},
    {0x200B, 0, 0, U8, ro, 11, nullptr},
    {0x200B, 1, 1, U8, rw, 0, nullptr},
    {0x200B, 2, 2, U16, rw, 3000, nullptr},
    {0x200B, 3, 3, U16, rw, 12, nullptr},
    {0x200B, 4, 4, U32, rw, 182, nullptr},
    {0x200B, 5, 5, U32, rw, 0x1AAAA, nullptr},
    {0x200B, 6, 6, U16, rw, 1000, nullptr},
    {0x200B, 7, 7, U8, rw, 0, nullptr},
    {0x200B, 8, 8, U16, rw, 3000, nullptr},
    {0x200B, 9, 9, U16, rw, 56, nullptr},
    {0x200B, 10, 10, U16, rw, 52, nullptr},
    {0x200B, 11, 11, U16, ro, 0, nullptr},
    {0x200C, 0, 0, U8, ro, 12, nullptr},
    {0x200C, 1, 1, U8, rw, 0, nullptr},
    {0x200C, 2, 4, U16, rw, 0, nullptr},
    {0x200C, 5, 5, U8, ro, 0, nullptr},
    {0x200C, 6, 12, U32, ro, 0, nullptr},
    {0x200D, 0, 0, U32, rw, 0, nullptr},
    {0x200E, 0, 0, U8, ro, 10, nullptr},
    {0x200E, 1, 5, I16, ro, 0, nullptr},
    {0x200E, 6, 8, U16, ro, 0, nullptr},
    {0x200E, 9, 10, I32, ro, 0, nullptr},
    {0x200F, 0, 0, U32, rw, 0x4000, nullptr},
    {0x2010, 0, 0, U8, ro, 32, nullptr},
    {0x2010, 1, 32, I16, rw, 0, nullptr},
    {0x2020, 0, 0, U8, ro, 3, nullptr},
    {0x2020, 1, 2, I32, rw, 0, nullptr},
    {0x2020, 3, 3, U16, rw, 0, nullptr},
    {0x2030, 0, 0, U8, ro, 6, nullptr},
    {0x2030, 1, 6, U8, rw, 0, nullptr},
    {0x2031, 0, 0, U16, rw, 0, nullptr},
    {0x2040, 0, 0, I16, ro, 0, nullptr},
    {0x2041, 0, 0, I16, rw, 0, nullptr},
    {0x2042, 0, 0, U8, ro, 3, nullptr},
    {0x2042, 1, 1, U8, rw, 0, nullptr},
    {0x2042, 2, 2, U16, rw, 3000, nullptr},
    {0x2042, 3, 3, U16, rw, 1000, nullptr},
    {0x2050, 0, 0, U8, ro, 2, nullptr},
    {0x2050, 1, 1, U16, rw, 10, nullptr},
    {0x2050, 2, 2, U16, rw, 402, nullptr},
    {0x2060, 0, 0, U8, ro, 2, nullptr},
    {0x2060, 1, 2, U32, rw, 1, nullptr},
    {0x2070, 0, 0, U8, ro, 2, nullptr},
    {0x2070, 1, 2, U16, rw, 500, nullptr},
    {0x2100, 0, 0, STR, ro, 0, "0"},
    {0x2101, 0, 0, U8, rw, 0, nullptr},          // the drive's node id
    {0x2102, 0, 0, U16, rw, 1000, nullptr},
    {0x2103, 0, 0, U16, rw, 0, nullptr},
    {0x2104, 0, 0, U16, ro, 0, nullptr},
    {0x2105, 0, 0, U8, rw, 1, nullptr},
    {0x2106, 0, 0, U16, rw, 1152, nullptr},
    {0x2107, 0, 0, U8, rw, 2, nullptr},
    {0x3000, 0, 0, U8, ro, 8, nullptr},
    {0x3000, 1, 8, U16, rw, 0, nullptr},

    // Drive-profile area.
    {0x6007, 0, 0, I16, rw, 0, nullptr},         // from Options
    {0x603F, 0, 0, U16, ro, 0, nullptr},         // error code
    {0x6040, 0, 0, U16, rw, 0, nullptr},
    {0x6041, 0, 0, U16, ro, 0, nullptr},
    {0x605A, 0, 0, I16, rw, 2, nullptr},
    {0x605B, 0, 0, I16, rw, 0, nullptr},
    {0x605C, 0, 0, I16, rw, 1, nullptr},
    {0x605D, 0, 0, I16, rw, 1, nullptr},
    {0x605E, 0, 0, I16, rw, 2, nullptr},
    {0x6060, 0, 0, I8, rw, 0, nullptr},
    {0x6061, 0, 0, I8, ro, 0, nullptr},
    {0x6062, 0, 0, I32, ro, 0, nullptr},
    {0x6063, 0, 0, I32, ro, 0, nullptr},
    {0x6064, 0, 0, I32, ro, 0, nullptr},
    {0x6065, 0, 0, U32, rw, 182, nullptr},
    {0x6066, 0, 0, U16, rw, 10, nullptr},
    {0x6067, 0, 0, U32, rw, 182, nullptr},
    {0x6068, 0, 0, U16, rw, 10, nullptr},
    {0x606B, 0, 0, I32, ro, 0, nullptr},
    {0x606C, 0, 0, I32, ro, 0, nullptr},
    {0x606D, 0, 0, U16, rw, 0x8000, nullptr},
    {0x606E, 0, 0, U16, rw, 10, nullptr},
    {0x606F, 0, 0, U16, rw, 0x8000, nullptr},
    {0x6070, 0, 0, U16, rw, 10, nullptr},
    {0x6071, 0, 0, I16, rw, 0, nullptr},
    {0x6072, 0, 0, I16, rw, 3000, nullptr},
    {0x6073, 0, 0, U16, rw, 3000, nullptr},
    {0x6074, 0, 0, I16, ro, 0, nullptr},
    {0x6077, 0, 0, I16, ro, 0, nullptr},
    {0x6078, 0, 0, I16, ro, 0, nullptr},
    {0x6079, 0, 0, U32, ro, 0, nullptr},
    {0x607A, 0, 0, I32, rw, 0, nullptr},
    {0x607B, 0, 0, U8, ro, 2, nullptr},
    {0x607B, 1, 1, I32, rw, INT32_MIN, nullptr},
    {0x607B, 2, 2, I32, rw, INT32_MAX, nullptr},
    {0x607C, 0, 0, I32, rw, 0, nullptr},
    {0x607D, 0, 0, U8, ro, 2, nullptr},
    {0x607D, 1, 1, I32, rw, INT32_MIN, nullptr},
    {0x607D, 2, 2, I32, rw, INT32_MAX, nullptr},
    {0x607E, 0, 0, U8, rw, 0, nullptr},
    {0x607F, 0, 0, U32, rw, 3276800, nullptr},
    {0x6080, 0, 0, U32, rw, 3000, nullptr},
    {0x6081, 0, 0, U32, rw, 655360, nullptr},
    {0x6083, 0, 0, U32, rw, 3276800, nullptr},
    {0x6084, 0, 0, U32, rw, 3276800, nullptr},
    {0x6085, 0, 0, U32, rw, 3276800, nullptr},
    {0x6086, 0, 0, I16, rw, 0, nullptr},
    {0x6087, 0, 0, U32, rw, 3000, nullptr},
    {0x6088, 0, 0, I16, rw, 0, nullptr},
    {0x608F, 0, 0, U8, ro, 2, nullptr},
    {0x608F, 1, 1, U32, rw, 65536, nullptr},
    {0x608F, 2, 2, U32, rw, 1, nullptr},
    {0x6091, 0, 0, U8, ro, 2, nullptr},
    {0x6091, 1, 2, U32, rw, 1, nullptr},
    {0x6098, 0, 0, I8, rw, 0, nullptr},
    {0x6099, 0, 0, U8, ro, 2, nullptr},
    {0x6099, 1, 1, U32, rw, 655360, nullptr},
    {0x6099, 2, 2, U32, rw, 65536, nullptr},
    {0x609A, 0, 0, U32, rw, 0, nullptr},
    {0x60B0, 0, 0, I32, rw, 0, nullptr},
    {0x60B1, 0, 0, I32, rw, 0, nullptr},
    {0x60B2, 0, 0, I16, rw, 0, nullptr},
    {0x60C1, 0, 0, U8, ro, 0, nullptr},          // 0 although sub 1 exists, as the master's copy
    {0x60C1, 1, 1, I32, rw, 0, nullptr},
    {0x60C2, 0, 0, U8, ro, 2, nullptr},
    {0x60C2, 1, 1, U8, rw, 1, nullptr},
    {0x60C2, 2, 2, I8, rw, -3, nullptr},
    {0x60C5, 0, 0, U32, rw, 417215134, nullptr},
    {0x60C6, 0, 0, U32, rw, 417215134, nullptr},
    {0x60F4, 0, 0, I32, ro, 0, nullptr},
    {0x60FC, 0, 0, I32, ro, 1000, nullptr},
    {0x60FF, 0, 0, I32, rw, 0, nullptr},
    {0x6502, 0, 0, U32, ro, 0x000F03ED, nullptr},
};

// Keeps the low 8 * n bits of v, so a negative value becomes its two's complement pattern: -3 as
// I8 gives 0xFD, as I16 0xFFFD. Strings and domains have size 0, which makes the mask 0 and the
// result 0.
uint64_t truncate(Type t, int64_t v) {
    size_t n = typeSize(t);
    // Shifting a 64-bit value by 64 is undefined, so a width of 8 bytes or more skips the mask.
    return n >= 8 ? static_cast<uint64_t>(v) : (static_cast<uint64_t>(v) & ((uint64_t{1} << (8 * n)) - 1));
}

// Appends without regard to order, so the caller has to sort before the first lookup.
void addRow(std::vector<Entry>& out, const Row& r) {
    // The counter is wider than uint8_t so that a last of 255 would still end the loop instead of
    // wrapping to 0.
    for (unsigned s = r.first; s <= r.last; ++s) {
        // The row's value and text go into init and initText. The live raw and text stay 0 and
        // empty until the end of the constructor copies them over.
        Entry e{r.index, static_cast<uint8_t>(s), r.type, r.access, truncate(r.type, r.value), r.text ? r.text : "", 0, ""};
        out.push_back(e);
    }
}

// Ordering for std::lower_bound: index and sub-index form one number, so 0x1018 sub 2 compares as
// 0x101802. It must agree with the sort in the constructor, or lookups would miss entries.
bool before(const Entry& a, uint32_t key) { return (uint32_t{a.index} << 8 | a.sub) < key; }

}  // namespace

// Width in bytes. 0 marks the types without a fixed width, whose length comes from their text
// instead.
size_t typeSize(Type t) {
    switch (t) {
        case Type::I8:
        case Type::U8: return 1;
        case Type::I16:
        case Type::U16: return 2;
        case Type::I32:
        case Type::U32: return 4;
        default: return 0;
    }
}

size_t Entry::size() const { return numeric() ? typeSize(type) : text.size(); }

// The cast to the narrow signed type makes the sign bit count: raw 0xFD reads as -3 for I8 but as
// 253 for U8. Unsigned types need no cast because set and the constructor store them already
// truncated.
int64_t Entry::value() const {
    switch (type) {
        case Type::I8: return static_cast<int8_t>(raw & 0xFF);
        case Type::I16: return static_cast<int16_t>(raw & 0xFFFF);
        case Type::I32: return static_cast<int32_t>(raw & 0xFFFFFFFFu);
        default: return static_cast<int64_t>(raw);
    }
}

// Changes the live value only, so init still holds the power-on value. Out-of-range numbers wrap
// rather than fail: 256 stored in a U8 becomes 0. Strings and domains are left alone.
void Entry::set(int64_t v) {
    if (numeric()) raw = truncate(type, v);
}

// Expands the static rows, then generates four receive and four transmit PDO records, whose
// identifiers depend on the node id.
Dictionary::Dictionary(uint8_t nodeId) {
    for (const Row& r : kRows) addRow(entries_, r);
    for (unsigned k = 0; k < 4; ++k) {
        const uint16_t k16 = static_cast<uint16_t>(k);
        // Bit 31 is set in each initial PDO identifier, which acceptedIds in the drive reads as
        // not in use. For node 5 and k = 1, rx is 0x80000305 and tx is 0x80000285.
        const int64_t rx = 0x80000000LL + 0x200 + 0x100 * k + nodeId;
        const int64_t tx = 0x80000000LL + 0x180 + 0x100 * k + nodeId;
        // Direction 0 fills the receive records at 0x1400 and 0x1600, direction 1 the transmit
        // records at 0x1800 and 0x1A00.
        for (int dir = 0; dir < 2; ++dir) {
            const uint16_t comm = static_cast<uint16_t>((dir ? 0x1800 : 0x1400) + k16);
            const uint16_t map = static_cast<uint16_t>((dir ? 0x1A00 : 0x1600) + k16);
            // Each pass adds 16 entries: seven for communication and nine for mapping. The mapping
            // count at sub 0 starts at 0 although eight slots exist.
            const Row rows[] = {
                {comm, 0, 0, U8, ro, 6, nullptr},     {comm, 1, 1, U32, rw, dir ? tx : rx, nullptr},
                {comm, 2, 2, U8, rw, 255, nullptr},   {comm, 3, 3, U16, rw, 0, nullptr},
                {comm, 4, 4, U8, rw, 0, nullptr},     {comm, 5, 5, U16, rw, 0, nullptr},
                {comm, 6, 6, U8, rw, 0, nullptr},     {map, 0, 0, U8, rw, 0, nullptr},
                {map, 1, 8, U32, rw, 0, nullptr},
            };
            for (const Row& r : rows) addRow(entries_, r);
        }
    }
    // The PDO records were appended after the 0x6xxx rows, so the table is out of order here.
    // Sorting has to come before bind, which calls find.
    std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
        return a.index != b.index ? a.index < b.index : a.sub < b.sub;
    });
    // Adds to init rather than raw, so that defaults() also includes the node id. With node 5,
    // 0x1014 goes from 0x80 to 0x85.
    auto bind = [this](uint16_t index, uint8_t sub, int64_t add) {
        if (Entry* e = find(index, sub)) e->init = truncate(e->type, static_cast<int64_t>(e->init) + add);
    };
    bind(0x1014, 0, nodeId);
    bind(0x1200, 1, nodeId);
    bind(0x1200, 2, nodeId);
    bind(0x2101, 0, nodeId);
    // Runs after bind so that the live values start out with the node id included.
    for (Entry& e : entries_) {
        e.raw = e.init;
        e.text = e.initText;
    }
}

// Inserting moves entries, so pointers obtained from find or locate are no longer valid
// afterwards. It also changes the table's size, and restore then ignores snapshots taken before; a
// replacement keeps the size.
void Dictionary::addDomain(uint16_t index, uint8_t sub) {
    Entry e{index, sub, Type::Domain, Access::RW, 0, "", 0, ""};
    if (Entry* old = find(index, sub)) {
        *old = e;
        return;
    }
    const uint32_t key = uint32_t{index} << 8 | sub;
    // Inserting at the lower bound keeps the table sorted without another sort.
    entries_.insert(std::lower_bound(entries_.begin(), entries_.end(), key, before), e);
}

// Returns a pointer into the vector, or null when the entry is missing. Writing through it is
// fine, but changing index or sub would break the sort order.
Entry* Dictionary::find(uint16_t index, uint8_t sub) {
    const uint32_t key = uint32_t{index} << 8 | sub;
    auto it = std::lower_bound(entries_.begin(), entries_.end(), key, before);
    // The lower bound is merely the first entry not below the key. A search for 0x1004 sub 0 lands
    // on 0x1005 sub 0, so both parts must be compared.
    return it != entries_.end() && it->index == index && it->sub == sub ? &*it : nullptr;
}

const Entry* Dictionary::find(uint16_t index, uint8_t sub) const {
    // Casting const away does no harm here, as the other overload modifies nothing and the result
    // is const again.
    return const_cast<Dictionary*>(this)->find(index, sub);
}

// out must not be null; it receives null whenever an error code is returned.
uint32_t Dictionary::locate(uint16_t index, uint8_t sub, Entry** out) {
    *out = find(index, sub);
    if (*out) return 0;
    // Which code: is there any sub-index of this index?
    auto it = std::lower_bound(entries_.begin(), entries_.end(), uint32_t{index} << 8, before);
    // The key with sub 0 leads to the lowest sub-index of the object, if it has one. Sub 9 of
    // 0x1018 therefore gives 0x06090011, while 0x1004, which has no rows, gives 0x06020000.
    return it != entries_.end() && it->index == index ? 0x06090011 : 0x06020000;
}

// A result of 0 can also mean a stored zero, or a string or domain, so callers that must tell
// these apart need find.
int64_t Dictionary::get(uint16_t index, uint8_t sub) const {
    const Entry* e = find(index, sub);
    return e ? e->value() : 0;
}

// Access is not checked, which lets the drive update entries that are read-only on the bus.
void Dictionary::put(uint16_t index, uint8_t sub, int64_t v) {
    if (Entry* e = find(index, sub)) e->set(v);
}

// Copies live values and text only; init, type and access stay as they are. Both ends of the range
// are included.
void Dictionary::restore(const std::vector<Entry>& from, uint16_t first, uint16_t last) {
    // Entries are paired by position, not by key, so a snapshot of another size is ignored without
    // any report.
    if (from.size() != entries_.size()) return;
    for (size_t i = 0; i < entries_.size(); ++i) {
        if (entries_[i].index < first || entries_[i].index > last) continue;
        entries_[i].raw = from[i].raw;
        entries_[i].text = from[i].text;
    }
}

// Puts the initial values into raw and text of the copy, because those are the fields restore
// reads. The dictionary's own live values do not change.
std::vector<Entry> Dictionary::defaults() const {
    std::vector<Entry> out = entries_;
    for (Entry& e : out) {
        e.raw = e.init;
        e.text = e.initText;
    }
    return out;
}

}  // namespace od
}  // namespace sim

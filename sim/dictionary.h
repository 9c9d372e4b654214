#pragma once
// The drive's object dictionary: the entry table with power-on values and
// the live values. Pure storage; what a write does is the drive's business.
#include <cstdint>
#include <string>
#include <vector>

namespace sim {
namespace od {

enum class Type : uint8_t { I8 = 2, I16 = 3, I32 = 4, U8 = 5, U16 = 6, U32 = 7, Str = 9, Domain = 0x0F };
enum class Access : uint8_t { RO, RW, WO };

struct Entry {
    uint16_t index;
    uint8_t sub;
    Type type;
    Access access;
    uint64_t init;      // power-on raw value (numeric types)
    std::string initText;
    uint64_t raw;       // live raw value: the low size() bytes, little-endian order
    std::string text;   // live string / domain contents

    size_t size() const;     // numeric: type size; string/domain: text length
    bool numeric() const { return type != Type::Str && type != Type::Domain; }
    bool isSigned() const { return type == Type::I8 || type == Type::I16 || type == Type::I32; }
    int64_t value() const;   // sign- or zero-extended
    void set(int64_t v);     // truncated to the type
    bool readable() const { return access != Access::WO; }
    bool writable() const { return access != Access::RO; }
    bool mappable() const { return numeric() && index >= 0x2000; }
};

size_t typeSize(Type t);

class Dictionary {
public:
    explicit Dictionary(uint8_t nodeId);

    // 0 and the entry, or 0x06020000 (no object) / 0x06090011 (no sub-index).
    uint32_t locate(uint16_t index, uint8_t sub, Entry** out);
    Entry* find(uint16_t index, uint8_t sub);
    const Entry* find(uint16_t index, uint8_t sub) const;
    int64_t get(uint16_t index, uint8_t sub) const;  // 0 when missing
    void put(uint16_t index, uint8_t sub, int64_t v);  // ignored when missing

    // Adds an empty read-write domain index/sub (replaces an entry there).
    void addDomain(uint16_t index, uint8_t sub);

    // Live values of [first, last] back to the given snapshot.
    void restore(const std::vector<Entry>& from, uint16_t first, uint16_t last);
    const std::vector<Entry>& entries() const { return entries_; }
    // Power-on values as a snapshot.
    std::vector<Entry> defaults() const;

private:
    std::vector<Entry> entries_;  // sorted by index, sub
};

}  // namespace od
}  // namespace sim

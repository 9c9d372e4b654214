// Object dictionary access: the only road to a dictionary value.
#include "canopen/od.h"
#include <cstring>
#include "canopen/node.h"

namespace {

// Finds dictionary entries by index and sub-index and copies values in and out under access, size
// and range checks. Reads, writes and the writability check all go through locate, which calls
// find and bounds the sub-index, so they give the same abort codes for a missing object. A write
// passes its checks first, then stores the value, then runs the entry's callback and last the
// store hook. The node supplies the lookup, the checks and the hook as function pointers.
const ObjectIndex* find(MasterNode* node, uint16_t index, uint32_t* abortCode, WriteCallback** callbacks) {
    *abortCode = SDO_NO_OBJECT;
    *callbacks = nullptr;
    if (!node || !node->lookupIndex) return nullptr;
    const ObjectIndex* record = node->lookupIndex(index, abortCode, callbacks);
    // Callers test only the code, so a missing record must never come with SDO_OK, or locate would
    // dereference null.
    if (!record && *abortCode == SDO_OK) *abortCode = SDO_NO_OBJECT;
    return record;
}

// Steps 1 and 2 of both accesses: the index, then the sub-index.
uint32_t locate(MasterNode* node, uint16_t index, uint8_t subIndex, const ObjectIndex** record,
                WriteCallback** callbacks) {
    uint32_t code;
    *record = find(node, index, &code, callbacks);
    if (code != SDO_OK) return code;
    // The count includes sub-index 0: a count of 9 accepts 0 to 8.
    if (subIndex >= (*record)->count) return SDO_NO_SUBINDEX;
    return SDO_OK;
}

}  // namespace

uint32_t readEntry(MasterNode* node, uint16_t index, uint8_t subIndex, void* destination, uint32_t* size,
                   uint8_t* typeCode, bool checkAccess) {
    const ObjectIndex* record;
    WriteCallback* callbacks;
    uint32_t code = locate(node, index, subIndex, &record, &callbacks);
    if (code != SDO_OK) return code;
    const ObjectEntry& entry = record->entries[subIndex];
    // Tests the bit, so a write-only entry that also has ACCESS_STORE (1 + 4 = 5) is refused as
    // well.
    if (checkAccess && (entry.access & ACCESS_WO)) return SDO_WRITE_ONLY;
    if (!destination || !size) return SDO_GENERAL_ERROR;
    // Measured against the whole storage, for text too, even if the text now held is shorter. The
    // caller gets the needed size back and can retry with a larger buffer.
    if (entry.size > *size) {
        *size = entry.size;
        return SDO_OUT_OF_MEMORY;
    }
    if (typeCode) *typeCode = entry.type;
    if (entry.type != TC_VISIBLE_STRING) {
        std::memcpy(destination, entry.value, entry.size);
        *size = entry.size;
        return SDO_OK;
    }
    // Text ends at the first NUL or at the end of the storage; no terminator
    // is written, the caller goes by size.
    const char* text = static_cast<const char*>(entry.value);
    uint32_t n = 0;
    while (n < entry.size && text[n] != '\0') ++n;
    std::memcpy(destination, text, n);
    *size = n;
    return SDO_OK;
}

uint32_t writeEntry(MasterNode* node, uint16_t index, uint8_t subIndex, const void* source, uint32_t* size,
                    bool checkAccess) {
    const ObjectIndex* record;
    WriteCallback* callbacks;
    uint32_t code = locate(node, index, subIndex, &record, &callbacks);
    if (code != SDO_OK) return code;
    const ObjectEntry& entry = record->entries[subIndex];
    if (checkAccess && entry.access == ACCESS_RO) return SDO_READ_ONLY;
    if (!size) return SDO_GENERAL_ERROR;

    uint32_t n = *size;
    const bool isText = entry.type == TC_VISIBLE_STRING;
    // Numbers need their exact size, text may be shorter: 3 bytes fit an 8-byte string but not a
    // 4-byte number. Size 0 passes for both types.
    if (n != 0 && n != entry.size && !(isText && n < entry.size)) {
        *size = entry.size;
        return SDO_LENGTH_MISMATCH;
    }
    if (n != 0 && !source) return SDO_GENERAL_ERROR;
    // With size 0 the source may be absent; the range test copes with none.
    if (node->rangeTest) {
        code = node->rangeTest(entry.type, source);
        if (code != SDO_OK) return code;
    }
    bool store = true;
    if (n != 0 && node->checkWrite) {
        // Asked before the copy, so a refusal leaves the old value in place. The hook may clear
        // store to accept the write without changing the entry.
        code = node->checkWrite(node, index, subIndex, source, n, &store);
        if (code != SDO_OK) return code;
    }
    if (n != 0 && store) std::memcpy(entry.value, source, n);
    // Marks the end of a shorter text, where readEntry stops: 3 bytes in 8 bytes of storage put
    // the NUL at position 3. Text that fills the storage gets none.
    if (isText && n < entry.size) static_cast<char*>(entry.value)[n] = '\0';
    *size = entry.size;

    // Runs after the copy because callbacks read the new value from its storage, and also for a
    // write of size 0. An abort code from it skips the store hook, but the value stays stored.
    if (callbacks && callbacks[subIndex]) {
        code = callbacks[subIndex](node, record, subIndex);
        if (code != SDO_OK) return code;
    }
    if ((entry.access & ACCESS_STORE) && node->storeHook) node->storeHook(node, index, subIndex);
    return SDO_OK;
}

uint32_t checkWritable(MasterNode* node, uint16_t index, uint8_t subIndex) {
    const ObjectIndex* record;
    WriteCallback* callbacks;
    uint32_t code = locate(node, index, subIndex, &record, &callbacks);
    if (code != SDO_OK) return code;
    return record->entries[subIndex].access == ACCESS_RO ? SDO_READ_ONLY : SDO_OK;
}

uint32_t setEntryCallback(MasterNode* node, uint16_t index, uint8_t subIndex, WriteCallback callback) {
    uint32_t code;
    WriteCallback* callbacks;
    const ObjectIndex* record = find(node, index, &code, &callbacks);
    if (code != SDO_OK) return code;
    // The table belongs to the object and is indexed by sub-index, so a later registration
    // replaces the earlier one. Without a table, or beyond the count, nothing is installed and the
    // result is still SDO_OK.
    if (callbacks && subIndex < record->count) callbacks[subIndex] = callback;
    return SDO_OK;
}

uint32_t rangeTest(uint8_t typeCode, const void* value) {
    // A null value passes, since a write of size 0 may bring no source. For this type 0 is
    // accepted and 5 gives SDO_VALUE_RANGE; other types are not restricted here.
    if (typeCode == TC_UNSIGNED8_ZERO_ONLY && value && *static_cast<const uint8_t*>(value) != 0)
        return SDO_VALUE_RANGE;
    return SDO_OK;
}

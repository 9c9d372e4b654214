/*
 * Translates between a BusFrame and a msgpack map, one record per call with no state kept between
 * calls. Packing writes a fixed set of keys in a fixed order. Unpacking accepts the keys in
 * whatever order they come, gathers their values first and judges them together once the map has
 * been walked, since the limits on one value depend on others.
 */
#include "controlcan/udp_codec.h"
#include <cstring>
#ifndef MSGPACK_NO_BOOST
#define MSGPACK_NO_BOOST 1
#endif
#include <msgpack.hpp>

namespace standin {
namespace udpcodec {

std::string pack(const BusFrame& f, double timestamp) {
    msgpack::sbuffer out;
    msgpack::packer<msgpack::sbuffer> pk(out);
    uint8_t len = f.len > 8 ? 8 : f.len;
    // Must equal the number of key/value pairs written below; with another count a reader would
    // misplace the end of the map.
    pk.pack_map(11);
    pk.pack(std::string("timestamp"));
    pk.pack(timestamp);
    pk.pack(std::string("arbitration_id"));
    pk.pack(f.id);
    pk.pack(std::string("is_extended_id"));
    pk.pack(f.ext != 0);
    pk.pack(std::string("is_remote_frame"));
    pk.pack(f.rtr != 0);
    pk.pack(std::string("is_error_frame"));
    pk.pack(false);
    pk.pack(std::string("channel"));
    pk.pack_nil();
    pk.pack(std::string("dlc"));
    pk.pack(static_cast<unsigned>(len));
    pk.pack(std::string("data"));
    // A remote frame carries no bytes but keeps its requested length: rtr with len 4 gives dlc 4
    // and empty data.
    uint8_t n = f.rtr ? 0 : len;
    pk.pack_bin(n);
    pk.pack_bin_body(reinterpret_cast<const char*>(f.data), n);
    pk.pack(std::string("is_fd"));
    pk.pack(false);
    pk.pack(std::string("bitrate_switch"));
    pk.pack(false);
    pk.pack(std::string("error_state_indicator"));
    pk.pack(false);
    return std::string(out.data(), out.size());
}

namespace {

// Flags may come as booleans or as integers; a value of another type, nil included, reads as
// false.
bool asBool(const msgpack::object& o) {
    if (o.type == msgpack::type::BOOLEAN) return o.via.boolean;
    if (o.type == msgpack::type::POSITIVE_INTEGER) return o.via.u64 != 0;
    return false;
}

// Leaves v untouched when it fails, so callers must look at the result; negative numbers and
// floats fail.
bool asUnsigned(const msgpack::object& o, uint64_t& v) {
    if (o.type != msgpack::type::POSITIVE_INTEGER) return false;
    v = o.via.u64;
    return true;
}

}  // namespace

bool unpack(const char* data, size_t size, BusFrame& f) {
    // Drops what the caller's frame held before, so a key absent from the map leaves the default.
    f = BusFrame{};
    try {
        // Every element takes at least one byte of the datagram, so no count
        // may pass its size: a short record claiming 2^32 entries would
        // otherwise have the parser reserve gigabytes up front. A frame
        // record is a flat map; its data may be an array.
        const msgpack::unpack_limit limit(size, size, size, size, size, 8);
        // Owns the decoded objects; root and payload refer to them, so it has to outlive the copy
        // at the end.
        msgpack::object_handle oh = msgpack::unpack(data, size, nullptr, nullptr, limit);
        const msgpack::object& root = oh.get();
        if (root.type != msgpack::type::MAP) return false;
        bool haveId = false, error = false, fd = false;
        uint64_t id = 0, dlc = 0;
        bool haveDlc = false;
        const char* payload = nullptr;
        size_t payloadLen = 0;
        // Backs payload when data is an array, hence declared outside the loop.
        std::string bytes;
        for (uint32_t i = 0; i < root.via.map.size; ++i) {
            const msgpack::object& k = root.via.map.ptr[i].key;
            const msgpack::object& v = root.via.map.ptr[i].val;
            // Keys that are not strings are skipped, as are unknown names, so extra entries do no
            // harm.
            if (k.type != msgpack::type::STR) continue;
            std::string key(k.via.str.ptr, k.via.str.size);
            if (key == "arbitration_id") {
                haveId = asUnsigned(v, id);
            } else if (key == "is_extended_id") {
                f.ext = asBool(v);
            } else if (key == "is_remote_frame") {
                f.rtr = asBool(v);
            } else if (key == "is_error_frame") {
                error = asBool(v);
            } else if (key == "is_fd") {
                fd = asBool(v);
            } else if (key == "dlc") {
                haveDlc = asUnsigned(v, dlc);
            } else if (key == "data") {
                if (v.type == msgpack::type::BIN) {
                    payload = v.via.bin.ptr;
                    payloadLen = v.via.bin.size;
                } else if (v.type == msgpack::type::STR) {
                    payload = v.via.str.ptr;
                    payloadLen = v.via.str.size;
                } else if (v.type == msgpack::type::ARRAY) {
                    for (uint32_t j = 0; j < v.via.array.size; ++j) {
                        uint64_t b = 0;
                        if (!asUnsigned(v.via.array.ptr[j], b) || b > 255) return false;
                        bytes.push_back(static_cast<char>(b));
                    }
                    payload = bytes.data();
                    payloadLen = bytes.size();
                } else if (v.type != msgpack::type::NIL) {
                    return false;
                }
            }
        }
        if (!haveId || error) return false;
        // Checked only after the loop because is_extended_id may follow the identifier: 0x800
        // passes with ext set and fails without.
        if (id > (f.ext ? 0x1FFFFFFFu : 0x7FFu)) return false;
        if (payloadLen > 8 && fd) return false;
        f.id = static_cast<uint32_t>(id);
        // For a remote frame the length comes from dlc alone; for a data frame the payload decides
        // and dlc is ignored. Three data bytes with dlc 8 give len 3.
        size_t len = f.rtr ? (haveDlc ? dlc : 0) : payloadLen;
        if (len > 8) len = 8;
        f.len = static_cast<uint8_t>(len);
        // A data frame without data may come with data nil: no source at all.
        if (!f.rtr && len) std::memcpy(f.data, payload, len);
        return true;
    } catch (const std::exception&) {
        // Parse errors and exceeded limits arrive here as msgpack exceptions.
        return false;
    }
}

}  // namespace udpcodec
}  // namespace standin

#pragma once
// python-can's udp_multicast wire format: one msgpack map per frame with the
// keys timestamp, arbitration_id, is_extended_id, is_remote_frame,
// is_error_frame, channel, dlc, data, is_fd, bitrate_switch,
// error_state_indicator.
#include <cstddef>
#include <string>
#include "controlcan/standin.h"

namespace standin {
namespace udpcodec {

std::string pack(const BusFrame& frame, double timestamp);

// False for records that are not a classic CAN frame (malformed, error
// frames, CAN FD frames with more than 8 data bytes, identifiers out of
// range); the frame is then left unspecified.
bool unpack(const char* data, size_t size, BusFrame& frame);

}  // namespace udpcodec
}  // namespace standin

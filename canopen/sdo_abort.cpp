// Texts of the SDO abort codes, looked up in the one table.
#include "canopen/sdo_abort.h"

namespace {

struct AbortText {
    uint32_t code;
    const char* text;
};

constexpr AbortText kAbortTexts[] = {
#define KX_SDO_ABORT(name, code, text) {name, text},
#include "canopen/sdo_abort.def"
#undef KX_SDO_ABORT
};

}  // namespace

const char* sdoAbortText(uint32_t code) {
    for (const AbortText& a : kAbortTexts)
        if (a.code == code) return a.text;
    return nullptr;
}

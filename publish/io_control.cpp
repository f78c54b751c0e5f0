// Device I/O control: register writes, JSON requests, the snapshot and the
// outcome of the last write.
#include <cstring>
#include <iostream>

#include <json/reader.h>

#include "device/ktx6.h"
#include "device/shared_int.h"

using ktx6::load_shared;
using ktx6::store_shared;

namespace {

std::uint16_t word(const void* in, int index) {
    std::uint16_t w;
    std::memcpy(&w, static_cast<const unsigned char*>(in) + 2 * index, sizeof w);
    return w;
}

// Deepest nesting of arrays and objects in the text, counted outside strings;
// stops counting once past `limit`.
int nesting_depth(const char* text, int length, int limit) {
    int depth = 0, deepest = 0;
    bool in_string = false;
    for (int i = 0; i < length; ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > deepest && (deepest = depth) > limit) break;
        } else if (c == ']' || c == '}') {
            if (depth > 0) --depth;
        }
    }
    return deepest;
}

}  // namespace

int KTX6::DeviceIoControl(int code, const void* in, int inLen, void* out, int outLen,
                          int& written) {
    std::cout << "KTX6::DeviceIoControl " << code << '\n';

    // Nothing is read or written outside the caller's buffers.
    if (inLen < 0 || outLen < 0 || (in == nullptr && inLen > 0) ||
        (out == nullptr && outLen > 0))
        return -1;

    switch (code) {
    case kCodeWriteSingle: {
        if (inLen < 4) return -1;
        store_shared(step_, kCodeWriteSingle);
        store_shared(write_result_, -1);
        OpenPort();
        const int value = word(in, 1);
        store_shared(write_expect_, value);
        modbus_write_register(word(in, 0), value);
        return 0;
    }
    case kCodeWriteMultiple: {
        const int count = inLen / 2 - 1;
        if (count < 1 || count > kMaxWriteRegisters) return -1;
        store_shared(step_, kCodeWriteMultiple);
        store_shared(write_result_, -1);
        OpenPort();
        store_shared(write_expect_, count);
        std::uint16_t values[kMaxWriteRegisters];
        std::memcpy(values, static_cast<const unsigned char*>(in) + 2, 2 * count);
        modbus_write_registers(word(in, 0), count, values);
        return 0;
    }
    case kCodeJsonRequest: {
        store_shared(step_, kCodeJsonRequest);
        store_shared(write_result_, -1);
        OpenPort();
        const char* text = static_cast<const char*>(in);
        if (inLen == 0) return -1;  // empty text does not parse
        if (nesting_depth(text, inLen, kMaxJsonDepth) > kMaxJsonDepth) return -1;
        Json::Value root;
        try {
            Json::Reader reader;
            if (!reader.parse(text, text + inLen, root, true)) return -1;
        } catch (const std::exception&) {
            return -1;  // the reader throws on some malformed text instead of failing
        }
        return QelVDevice::DeviceIoControl(code, in, inLen, out, outLen, written);
    }
    case kCodeFrameworkRequest:
        store_shared(step_, kCodeFrameworkRequest);
        store_shared(write_result_, -1);
        OpenPort();
        return QelVDevice::DeviceIoControl(code, in, inLen, out, outLen, written);
    case kCodeSnapshotText:
    case kCodeSnapshotTree:
        return snapshot(code, out, outLen, written);
    default:
        if (outLen >= 4) {
            const std::int32_t result = load_shared(write_result_);
            std::memcpy(out, &result, sizeof result);
            written = 4;
        } else {
            written = 0;
        }
        return QelVDevice::DeviceIoControl(code, in, inLen, out, outLen, written);
    }
}

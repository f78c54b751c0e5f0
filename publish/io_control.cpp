// Device I/O control: register writes, JSON requests, the snapshot and the
// outcome of the last write.
#include <cstdint>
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

// How deep the JSON reader would nest arrays and objects in the text, found
// without recursion by following its tokenizer: whitespace, both comment
// forms, strings with their escapes, and nothing after the root value. Where
// the reader would fail, the scan stops or over-counts, which can only refuse
// text the reader refuses too. Stops counting once past `limit`.
int nesting_depth(const char* text, int length, int limit) {
    const char* p = text;
    const char* const end = text + length;
    int depth = 0, deepest = 0;
    while (p != end) {
        const char c = *p++;
        switch (c) {
        case ' ': case '\t': case '\r': case '\n':
            break;
        case '[': case '{':
            if (++depth > deepest && (deepest = depth) > limit) return deepest;
            break;
        case ']': case '}':
            if (depth == 0 || --depth == 0) return deepest;  // the root value is complete
            break;
        case '"': {  // a backslash takes the next byte; an unclosed string fails
            char last = '\0';
            while (p != end) {
                last = *p++;
                if (last == '\\') {
                    if (p != end) ++p;
                } else if (last == '"') {
                    break;
                }
            }
            if (last != '"') return deepest;
            if (depth == 0) return deepest;  // a string root
            break;
        }
        case '/': {
            const char kind = p != end ? *p++ : '\0';
            if (kind == '*') {  // ends at the first "*/" that starts before the last byte
                while (end - p > 1) {
                    const char k = *p++;
                    if (k == '*' && *p == '/') break;
                }
                if (p == end || *p++ != '/') return deepest;
            } else if (kind == '/') {  // to the end of the line: \n, \r or \r\n
                while (p != end) {
                    const char k = *p++;
                    if (k == '\n') break;
                    if (k == '\r') {
                        if (p != end && *p == '\n') ++p;
                        break;
                    }
                }
            } else {
                return deepest;  // not a comment: the reader fails here
            }
            break;
        }
        case '\0':
            return deepest;  // the reader takes a NUL for the end of the text
        default:
            // Numbers, literals, separators: no bracket inside. A scalar root
            // ends the value; anything else is the reader's to judge.
            if (depth == 0) return deepest;
            break;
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
        // The framework gets the caller's own words, which it may read after
        // this returns. Only a request at an odd address, where they cannot
        // be read as words, gets a copy.
        const unsigned char* first = static_cast<const unsigned char*>(in) + 2;
        if (reinterpret_cast<std::uintptr_t>(first) % alignof(unsigned short) == 0) {
            modbus_write_registers(word(in, 0), count,
                                   reinterpret_cast<const unsigned short*>(first));
        } else {
            unsigned short values[kMaxWriteRegisters];
            std::memcpy(values, first, 2 * count);
            modbus_write_registers(word(in, 0), count, values);
        }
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

// The page's files, compiled into the binary from web/assets/.
#pragma once

#include <cstddef>

namespace web::assets {

struct Asset {
    const char* path;   // as served
    const char* type;   // Content-Type
    const unsigned char* data;
    std::size_t size;
};

extern const Asset kAll[];
extern const std::size_t kCount;

}  // namespace web::assets

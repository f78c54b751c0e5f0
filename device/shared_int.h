// step_, write_result_ and write_expect_ are plain ints that the polling
// thread and I/O control share. Relaxed atomic access keeps their type and
// layout while making each read and write whole.
#pragma once

namespace ktx6 {
inline int load_shared(const int& v) { return __atomic_load_n(&v, __ATOMIC_RELAXED); }
inline void store_shared(int& v, int value) { __atomic_store_n(&v, value, __ATOMIC_RELAXED); }
}  // namespace ktx6

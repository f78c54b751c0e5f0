// The layout of the plug-in's boundary with the framework, as this compiler
// sees it for the target it builds for: sizes of the types that cross the
// boundary by value or by reference, offsets of the framework members the
// plug-in reaches into, the record's size. No symbol shows these, so the
// loader cannot catch a framework built with other headers or libraries.
//
// The text is computed at compile time into a section of its own; the build
// copies the section out of the object file with objcopy. Nothing here runs,
// which is what makes it work for a cross build.
#include <array>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/version.hpp>
#include <json/value.h>
#include <json/version.h>

#include "acquisition/record.h"
#include "qel/framework.h"

#ifndef KTX6_LAYOUT_TARGET
#define KTX6_LAYOUT_TARGET "unknown"
#endif

namespace {

// offsetof on a class with virtual functions is conditionally supported;
// GCC and Clang give the offset in the complete object, which is the one
// that matters here (single, non-virtual inheritance).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"

// A device as the plug-in derives it: the members are protected, so only a
// derived class may name them. A member the framework's headers lack yields -1.
struct Probe : SPModbus {
#define KTX6_PROBE(member)                                       \
    template <class P>                                           \
    static constexpr long member##offset(decltype(&P::member)) { \
        return static_cast<long>(offsetof(P, member));           \
    }                                                            \
    template <class P>                                           \
    static constexpr long member##offset(...) {                  \
        return -1;                                               \
    }
    KTX6_PROBE(data_id_)
    KTX6_PROBE(device_type_)
    KTX6_PROBE(use_controller_db_)
    KTX6_PROBE(alarm_seq_)
    KTX6_PROBE(last_update_)
    KTX6_PROBE(data_ready_)
    KTX6_PROBE(rules_)
    KTX6_PROBE(alarm_flag_)
    KTX6_PROBE(threshold_levels_)
    KTX6_PROBE(threshold_values_)
    KTX6_PROBE(step_)
    KTX6_PROBE(bus_flag_)
    KTX6_PROBE(baud_rate_)
    KTX6_PROBE(reply_regs_)
#undef KTX6_PROBE
};

class Text {
public:
    constexpr Text& put(const char* s) {
        while (*s) c_[n_++] = *s++;
        return *this;
    }
    constexpr Text& num(long v) {
        if (v < 0) return put("absent");
        char digits[24]{};
        int k = 0;
        do {
            digits[k++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v);
        while (k) c_[n_++] = digits[--k];
        return *this;
    }
    constexpr Text& fact(const char* kind, const char* name, long value) {
        return put(kind).put(" ").put(name).put(" ").num(value).put("\n");
    }
    constexpr Text& fact(const char* kind, const char* name, const char* value) {
        return put(kind).put(" ").put(name).put(" ").put(value).put("\n");
    }
    template <class T>
    constexpr Text& type(const char* name) {
        return fact("sizeof", name, static_cast<long>(sizeof(T)))
            .fact("alignof", name, static_cast<long>(alignof(T)));
    }
    constexpr std::size_t size() const { return n_; }
    constexpr char at(std::size_t i) const { return c_[i]; }

private:
    char c_[8192]{};
    std::size_t n_ = 0;
};

#if defined(__clang__)
#define KTX6_COMPILER "Clang " __clang_version__
#else
#define KTX6_COMPILER "GCC " __VERSION__
#endif

#define KTX6_STR2(x) #x
#define KTX6_STR(x) KTX6_STR2(x)

constexpr Text facts() {
    Text t;
    t.put("# Layout of the KTX6 plug-in's boundary with the framework, for " KTX6_LAYOUT_TARGET
          ".\n# Compare two with: ktx6-abi-check --layout A B\n# compiler: " KTX6_COMPILER "\n");
    t.fact("format", "ktx6-layout", 1L);
    t.fact("build", "target", KTX6_LAYOUT_TARGET);
    t.fact("build", "pointer_size", static_cast<long>(sizeof(void*)));
#if defined(_GLIBCXX_USE_CXX11_ABI)
    t.fact("build", "string_abi", _GLIBCXX_USE_CXX11_ABI ? "cxx11" : "old");
#else
    t.fact("build", "string_abi", "not-libstdc++");
#endif
#if defined(__arm__)
#if defined(__ARM_PCS_VFP)
    t.fact("build", "float_abi", "hard");
#else
    t.fact("build", "float_abi", "soft");
#endif
#endif
    t.fact("build", "jsoncpp", JSONCPP_VERSION_STRING);
    t.fact("build", "boost", KTX6_STR(BOOST_VERSION));

    t.type<std::string>("std::string");
    t.type<Json::Value>("Json::Value");
    t.type<boost::posix_time::ptime>("boost::posix_time::ptime");
    t.type<TTime>("TTime");
    t.type<rule_value>("rule_value");
    t.type<std::vector<rule_value>>("std::vector<rule_value>");
    t.type<std::shared_ptr<QelVDevice>>("std::shared_ptr");
    t.type<std::weak_ptr<QelController>>("std::weak_ptr");
    t.type<std::map<std::string, int>>("std::map<std::string,int>");
    // The framework's part of every device: the plug-in's own members follow it.
    t.type<VDeviceInterface>("VDeviceInterface");
    t.type<QelVDevice>("QelVDevice");
    t.type<QelSPDevice>("QelSPDevice");
    t.type<SPModbus>("SPModbus");

#define KTX6_OFFSET(member) t.fact("offset", #member, Probe::member##offset<Probe>(nullptr))
    KTX6_OFFSET(data_id_);
    KTX6_OFFSET(device_type_);
    KTX6_OFFSET(use_controller_db_);
    KTX6_OFFSET(alarm_seq_);
    KTX6_OFFSET(last_update_);
    KTX6_OFFSET(data_ready_);
    KTX6_OFFSET(rules_);
    KTX6_OFFSET(alarm_flag_);
    KTX6_OFFSET(threshold_levels_);
    KTX6_OFFSET(threshold_values_);
    KTX6_OFFSET(step_);
    KTX6_OFFSET(bus_flag_);
    KTX6_OFFSET(baud_rate_);
    KTX6_OFFSET(reply_regs_);
#undef KTX6_OFFSET

    t.fact("record", "KTX6_Data_t", static_cast<long>(sizeof(KTX6_Data_t)));
    return t;
}

#pragma GCC diagnostic pop

constexpr Text kFacts = facts();

template <std::size_t... I>
constexpr std::array<char, sizeof...(I)> text_of(std::index_sequence<I...>) {
    return {{kFacts.at(I)...}};
}

}  // namespace

// Exactly the text, no terminator: the section is the file. Clang's
// AddressSanitizer would pad it with a redzone.
#if defined(__clang__)
#define KTX6_NO_REDZONE __attribute__((no_sanitize("address")))
#else
#define KTX6_NO_REDZONE
#endif
extern const std::array<char, kFacts.size()> ktx6_layout_facts;
__attribute__((section(".ktx6_layout"), used)) KTX6_NO_REDZONE const std::array<char, kFacts.size()>
    ktx6_layout_facts = text_of(std::make_index_sequence<kFacts.size()>{});

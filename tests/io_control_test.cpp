// Device I/O control: writes, JSON requests, the write outcome, refusals.
#include <pthread.h>

#include <cstring>

#include "support/device_fixture.h"
#include "support/recorder.h"

namespace {
using R = support::Recorder;

// Lays the list out as 16-bit words in host byte order, the form in which the write codes take
// their input: the register address first, then the values. words({16, 4660}) is four bytes long.
std::vector<unsigned char> words(std::initializer_list<std::uint16_t> list) {
    std::vector<unsigned char> out(2 * list.size());
    std::size_t i = 0;
    for (std::uint16_t w : list) std::memcpy(out.data() + 2 * i++, &w, 2);
    return out;
}

// nested(3) is "[[[]]]", a complete JSON text whose depth equals the argument, so the cases below
// can step right up to the depth limit and one past it.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }
}  // namespace

TEST_F(DeviceFixture, EveryCallPrintsOneLine) {
    char out[8192];
    // Write, JSON and query codes stand beside ones with no special meaning here, one of them
    // negative. Results are ignored: only the printed line counts, and the exact comparison fails
    // on a second line or a missing newline.
    for (int code : {206, 210, 310, 320, 801, 803, 0, 1000, -4}) {
        const auto in = words({1, 2, 3});
        int written = 0;
        const std::string line = printed(
            [&] { io(code, in.data(), static_cast<int>(in.size()), out, sizeof out, written); });
        EXPECT_EQ(line, "KTX6::DeviceIoControl " + std::to_string(code) + "\n");
    }
}

TEST_F(DeviceFixture, SingleWriteArmsTheConfirmationBeforeTheRequest) {
    const auto in = words({16, 4660});
    // The 9s and the 123 are markers: an accepted write leaves both the out buffer and written as
    // the caller had them.
    unsigned char out[4] = {9, 9, 9, 9};
    int written = 123;
    int result = 0;
    printed([&] { result = io(206, in.data(), 4, out, 4, written); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(step(), 206);
    EXPECT_EQ(dev.write_result_, -1);
    EXPECT_EQ(dev.write_expect_, 4660);
    EXPECT_EQ(written, 123);
    EXPECT_EQ(out[0], 9);
    // The recorder keeps the calls in order, so this shows the port opened before the one request
    // was made, with no other call around them.
    const auto calls = rec.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].kind, R::OpenPort);
    EXPECT_EQ(calls[1].kind, R::Request);
    EXPECT_EQ(calls[1].req.kind, standin::ModbusRequest::WriteSingle);
    EXPECT_EQ(calls[1].req.address, 16);
    EXPECT_EQ(calls[1].req.values, std::vector<std::uint16_t>{4660});

    // Carried to the instrument, confirmed, and reported by the outcome query.
    standin::take_request(dev);
    // This second write goes to a register the simulator holds, so it can be carried out.
    // write_result_ then moves from -1, still waiting, to 1, the number of registers confirmed.
    const auto mapped = words({0x4000, 4660});
    printed([&] { io(206, mapped.data(), 4, nullptr, 0, written); });
    ASSERT_EQ(standin::run_pending(dev, instrument), standin::Outcome::Ok);
    EXPECT_EQ(map.get(0x4000), 4660);
    EXPECT_EQ(dev.write_result_, 1);
    std::int32_t outcome = 0;
    printed([&] { io(0, nullptr, 0, &outcome, 4, written); });
    EXPECT_EQ(outcome, 1);
    EXPECT_EQ(written, 4);
}

TEST_F(DeviceFixture, MultipleWriteTakesItsCountFromTheLength) {
    // The count is (length - 2) / 2, the address word taken off: 10 bytes give 4 values, and 11
    // also give 4, the odd byte being dropped. 0xBEEF lies just behind the counted words and must
    // not reach the request.
    for (int in_len : {10, 11}) {
        rec.clear();
        const auto in = words({0x1000, 1, 2, 3, 4, 0xBEEF});
        int written = 0;
        printed([&] { EXPECT_EQ(io(210, in.data(), in_len, nullptr, 0, written), 0); });
        EXPECT_EQ(step(), 210);
        EXPECT_EQ(dev.write_expect_, 4);
        auto req = standin::take_request(dev);
        ASSERT_TRUE(req);
        EXPECT_EQ(req->kind, standin::ModbusRequest::WriteMultiple);
        EXPECT_EQ(req->address, 0x1000);
        EXPECT_EQ(req->values, (std::vector<std::uint16_t>{1, 2, 3, 4}));
    }
    // The framework is handed the caller's words in place, which it may read
    // later; only words at an odd address are copied first.
    std::vector<unsigned char> buffer(2 + 2 * 5);
    // Offset 1 puts the address word and the values at odd addresses. The values must come out the
    // same either way; only where the request's source points may differ.
    for (std::size_t offset : {0, 1}) {
        const auto in = words({0x2000, 7, 8, 9});
        std::memcpy(buffer.data() + offset, in.data(), in.size());
        int written = 0;
        printed([&] { EXPECT_EQ(io(210, buffer.data() + offset, 8, nullptr, 0, written), 0); });
        auto req = standin::take_request(dev);
        ASSERT_TRUE(req);
        EXPECT_EQ(req->values, (std::vector<std::uint16_t>{7, 8, 9})) << "offset " << offset;
        // The values begin two bytes in, after the address word. The pointer is only compared, not
        // read through, so forming it at the odd offset does no harm to the check.
        const auto* words_in_place =
            reinterpret_cast<const unsigned short*>(buffer.data() + offset + 2);
        if (offset == 0)
            EXPECT_EQ(req->source, words_in_place);
        else
            EXPECT_NE(req->source, words_in_place);
    }
    // The largest write one request carries is accepted.
    std::vector<unsigned char> big(2 * 124, 0);
    int written = 0;
    // 248 bytes are the address and 246 / 2 = 123 values, the Modbus limit for one multiple write.
    // The refusal table holds the next size up, 250 bytes.
    printed([&] { EXPECT_EQ(io(210, big.data(), 248, nullptr, 0, written), 0); });
    EXPECT_EQ(dev.write_expect_, 123);
}

TEST_F(DeviceFixture, JsonRequestGoesToTheFrameworkOnlyWhenItParses) {
    // Depth 64 passes and 65 is refused. Brackets inside a string or a comment do not count
    // towards it, and neither does anything behind the root value. Texts handed on return 7,
    // refused ones -1.
    const struct {
        std::string text;
        int result;
        bool handed_on;
    } cases[] = {
        {R"({"signal_id": "x", "v": [1, 2]})", 7, true},
        {"[]", 7, true},
        {"{", -1, false},
        {"", -1, false},
        {"{} trailing", 7, true},  // the reader stops after the first value
        {nested(64), 7, true},
        {nested(65), -1, false},
        {nested(100000), -1, false},
        {"[\"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[\"]", 7, true},
        // Comments hide quotes and brackets, as they do from the reader.
        {"// \"\n" + nested(1000), -1, false},
        {"/* \" */" + std::string(70, '['), -1, false},
        {"//\r" + nested(65), -1, false},
        {"/**/ " + nested(64), 7, true},
        {"/*" + std::string(65, '[') + " */ {}", 7, true},
        // Nothing after the root value is read.
        {"{} " + std::string(65, '['), 7, true},
        {"1 " + std::string(65, '{'), 7, true},
        {"\"x\" " + nested(65), 7, true},
    };
    for (const auto& c : cases) {
        rec.clear();
        // Starting from 1 makes the -1 checked below meaningful: the step, the reset of the write
        // result and the opening of the port happen even when the text is then refused.
        dev.write_result_ = 1;
        int written = 5;
        char out[4] = {};
        int result = 0;
        printed([&] {
            result = io(310, c.text.data(), static_cast<int>(c.text.size()), out, 4, written);
        });
        EXPECT_EQ(result, c.result) << c.text.substr(0, 40);
        EXPECT_EQ(step(), 310);
        EXPECT_EQ(dev.write_result_, -1);
        EXPECT_EQ(rec.count(R::OpenPort), 1u);
        EXPECT_EQ(rec.count(R::IoControl), c.handed_on ? 1u : 0u) << c.text.substr(0, 40);
        // The count is tested again because at(0) would throw on an empty list and end the loop
        // before the remaining cases ran.
        if (c.handed_on && rec.count(R::IoControl) == 1) {
            const auto call = rec.of(R::IoControl).at(0);
            EXPECT_EQ(call.id, 310);
            EXPECT_EQ(call.in_len, static_cast<int>(c.text.size()));
            EXPECT_EQ(call.written, 5);
        }
    }
}

// A parser that recursed once per bracket would overrun a 128 KiB stack on 100000 of them. The
// depth must therefore be found without recursion, before any real parsing starts.
TEST_F(DeviceFixture, JsonRequestsAreSafeOnASmallStack) {
    constexpr int kTexts = 4;
    struct Job {
        DeviceFixture* self;
        int results[kTexts];
    } job{this, {}};
    const std::string texts[kTexts] = {nested(64), nested(1000), nested(100000),
                                       "// \"\n" + nested(1000)};
    // pthread_create takes a plain function pointer, so the lambda can capture nothing. The texts
    // reach it through this static and the rest through the Job argument.
    static const std::string* shared_texts;
    shared_texts = texts;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 128 * 1024), 0);
    pthread_t thread;
    // Each call prints its line from the other thread. The capture redirects the whole process's
    // standard output, so it covers that thread as well.
    testing::internal::CaptureStdout();
    ASSERT_EQ(pthread_create(
                  &thread, &attr,
                  [](void* arg) -> void* {
                      auto* j = static_cast<Job*>(arg);
                      for (int i = 0; i < kTexts; ++i) {
                          int written = 0;
                          j->results[i] = j->self->dev.DeviceIoControl(
                              310, shared_texts[i].data(), static_cast<int>(shared_texts[i].size()),
                              nullptr, 0, written);
                      }
                      return nullptr;
                  },
                  &job),
              0);
    // The join must come before the results are read, and before job and texts, which the thread
    // uses by address, go out of scope.
    pthread_join(thread, nullptr);
    testing::internal::GetCapturedStdout();
    pthread_attr_destroy(&attr);
    EXPECT_EQ(job.results[0], 7);
    for (int i = 1; i < kTexts; ++i) EXPECT_EQ(job.results[i], -1) << texts[i].substr(0, 8);
}

TEST_F(DeviceFixture, Code320GoesToTheFramework) {
    rec.io_control_result = 55;
    int written = 0;
    int result = 0;
    // The text is not JSON, yet it is handed on: unlike 310, code 320 does not parse its input.
    printed([&] { result = io(320, "ignored", 7, nullptr, 0, written); });
    EXPECT_EQ(result, 55);
    EXPECT_EQ(step(), 320);
    EXPECT_EQ(dev.write_result_, -1);
    EXPECT_EQ(rec.count(R::OpenPort), 1u);
    EXPECT_EQ(rec.of(R::IoControl).at(0).bytes.size(), 7u);
}

TEST_F(DeviceFixture, OutcomeQueryFillsFourBytesBeforeTheFramework) {
    dev.write_result_ = 1;
    rec.io_control_result = -9;
    unsigned char out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    int written = 77;
    int result = 0;
    printed([&] { result = io(1234, nullptr, 0, out, 4, written); });
    EXPECT_EQ(result, -9);
    EXPECT_EQ(written, 4);
    const auto call = rec.of(R::IoControl).at(0);
    EXPECT_EQ(call.written, 4) << "the handler sees written already set";
    // 1 as a little-endian 32-bit integer. The framework's handler already finds it in the buffer.
    EXPECT_EQ(call.out, (std::vector<unsigned char>{1, 0, 0, 0}));

    // Three bytes are too few for the outcome, so the buffer stays untouched and written drops
    // from 4 to 0. The call still goes on to the framework, which makes it the second one
    // recorded.
    std::memset(out, 0xEE, 4);
    printed([&] { io(1234, nullptr, 0, out, 3, written); });
    EXPECT_EQ(written, 0);
    EXPECT_EQ(out[0], 0xEE);
    EXPECT_EQ(rec.count(R::IoControl), 2u);
    EXPECT_EQ(step(), 0) << "the query changes no step";
}

struct Refusal {
    const char* what;
    int code;
    int in_bytes;  // size of the in buffer given; -1 for none
    int in_len;
    bool out;
    int out_len;
};
// GoogleTest finds this by argument-dependent lookup and names a failing case with it instead of
// dumping the struct's bytes.
void PrintTo(const Refusal& r, std::ostream* os) { *os << r.what; }

class RefusedRequest : public DeviceFixture, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RefusedRequest, ChangesNothing) {
    const Refusal& c = GetParam();
    // Each starting value differs from what an accepted call would leave behind, such as step 206
    // or a write result of -1, so any change made before the refusal shows.
    step() = 17;
    dev.write_result_ = 3;
    dev.write_expect_ = 8;
    // At least one byte is allocated, so that data() is a real pointer whenever a case asks for a
    // buffer.
    std::vector<unsigned char> in(c.in_bytes > 0 ? c.in_bytes : 1, 0x01);
    std::vector<unsigned char> out(64, 0xEE);
    int written = 31;
    int result = 0;
    printed([&] {
        result = io(c.code, c.in_bytes >= 0 ? in.data() : nullptr, c.in_len,
                    c.out ? out.data() : nullptr, c.out_len, written);
    });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(step(), 17);
    EXPECT_EQ(dev.write_result_, 3);
    EXPECT_EQ(dev.write_expect_, 8);
    EXPECT_EQ(written, 31);
    EXPECT_EQ(out, std::vector<unsigned char>(64, 0xEE));
    // Not even the port is opened: the arguments are checked before anything else happens.
    EXPECT_TRUE(rec.calls().empty());
    EXPECT_FALSE(standin::has_request(dev));
}

// 206 needs 4 bytes, an address and a value, and so does 210 at least. 250 bytes would be 124
// values, one over the limit. The other cases pair a null buffer with a non-zero length, or give a
// negative length.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedRequest,
    ::testing::Values(Refusal{"206 short", 206, 3, 3, false, 0},
                      Refusal{"206 empty", 206, -1, 0, false, 0},
                      Refusal{"210 one word", 210, 2, 2, false, 0},
                      Refusal{"210 three bytes", 210, 3, 3, false, 0},
                      Refusal{"210 one byte", 210, 1, 1, false, 0},
                      Refusal{"210 too many", 210, 250, 250, false, 0},
                      Refusal{"null in", 206, -1, 4, false, 0},
                      Refusal{"negative in", 310, 4, -1, false, 0},
                      Refusal{"negative out", 801, -1, 0, true, -1},
                      Refusal{"null out 803", 803, -1, 0, false, 8},
                      Refusal{"null out query", 0, -1, 0, false, 4},
                      Refusal{"null out 320", 320, -1, 0, false, 4}));

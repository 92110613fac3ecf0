// The installer's own standard-library throw helpers (app/LibraryThrows.cpp),
// linked here as into the exe: the library's faults still arrive as
// std::exception with the library's texts, the text-less ones with their
// exact types.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

namespace {

// Keeps the optimiser from dropping a call whose result nobody reads.
template <typename T>
void Use(const T& value) {
    volatile auto sink = sizeof(value);
    (void)sink;
}

// One row of the text test: fault must throw, and what is compared with the whole message, so a
// text that merely contains the expected words fails.
struct TextCase {
    const char* name;
    std::function<void()> fault;
    std::string what;
};

// The pointer itself is volatile, so each use is a run-time read and the compiler cannot see that
// a null reaches the string constructor.
const char* volatile NullText = nullptr;
// Formats the compiler would reject, as the library never passes them.
const char* volatile UnknownConversions = "%d %x %";

TEST(LibraryThrows, TextFaultsArriveAsStdExceptionWithTheLibrarysText) {
    // Both stoi rows expect just the function's name: "x" has no digits and 99999999999 does not
    // fit a 32-bit int, yet the text is the same. A null text is expected to arrive as an empty
    // string.
    const TextCase cases[] = {
        {"substr past the end", [] { Use(std::string("abc").substr(5)); },
         "basic_string::substr: __pos (which is 5) > this->size() (which is 3)"},
        {"string at", [] { Use(std::string("abc").at(3)); },
         "basic_string::at: __n (which is 3) >= this->size() (which is 3)"},
        {"vector at", [] { Use(std::vector<int>(2).at(7)); },
         "vector::_M_range_check: __n (which is 7) >= this->size() (which is 2)"},
        {"string from null", [] { Use(std::string(NullText)); },
         "basic_string: construction from null is not valid"},
        {"string too long", [] { std::string s; s.reserve(s.max_size() + 1); },
         "basic_string::_M_create"},
        {"stoi on no number", [] { Use(std::stoi("x")); }, "stoi"},
        {"stoi out of range", [] { Use(std::stoi("99999999999")); }, "stoi"},
        {"the other text helpers", [] { std::__throw_underflow_error("under"); }, "under"},
        {"a null text", [] { std::__throw_runtime_error(nullptr); }, ""},
    };
    // The order of the handlers carries the check. logic_error and runtime_error derive from
    // std::exception, so they must come first; with std::exception on top, the library's own
    // helpers would pass as ours.
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.fault();
            ADD_FAILURE() << "no exception";
        } catch (const std::logic_error&) {
            ADD_FAILURE() << "the library's own helper threw: its copy is linked, not ours";
        } catch (const std::runtime_error&) {
            ADD_FAILURE() << "the library's own helper threw: its copy is linked, not ours";
        } catch (const std::exception& e) {
            EXPECT_EQ(c.what, e.what());
        } catch (...) {
            ADD_FAILURE() << "not a std::exception";
        }
    }
}

TEST(LibraryThrows, RangeTextsFormatOnlySizesTextsAndPercent) {
    const struct {
        const char* name;
        std::function<void()> fault;
        std::string what;
    } cases[] = {
        {"every conversion", [] { std::__throw_out_of_range_fmt("%s: %zu of %zu%%", "at", std::size_t{7}, SIZE_MAX); },
         "at: 7 of " + std::to_string(SIZE_MAX) + "%"},
        {"null text", [] { std::__throw_out_of_range_fmt("[%s]", static_cast<const char*>(NullText)); }, "[(null)]"},
        {"unknown conversion kept", [] { std::__throw_out_of_range_fmt(UnknownConversions); }, "%d %x %"},
        {"no conversion", [] { std::__throw_out_of_range_fmt("plain"); }, "plain"},
    };
    // Here the text alone is judged: any std::exception is accepted, whatever its concrete type.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.fault();
            ADD_FAILURE() << "no exception";
        } catch (const std::exception& e) {
            EXPECT_EQ(c.what, e.what());
        }
    }
}

TEST(LibraryThrows, TextlessFaultsKeepTheirTypes) {
    // SIZE_MAX ints need more bytes than size_t can count, which has its own type. That type
    // derives from bad_alloc, so the exact name is needed to tell the two apart.
    EXPECT_THROW(Use(std::allocator<int>().allocate(SIZE_MAX)), std::bad_array_new_length);
    // This count times sizeof(int) still fits size_t, so the size is valid but cannot be supplied,
    // and plain bad_alloc is the answer.
    EXPECT_THROW(Use(std::allocator<int>().allocate(SIZE_MAX / sizeof(int))), std::bad_alloc);
    EXPECT_THROW(std::__throw_bad_alloc(), std::bad_alloc);
    EXPECT_THROW(std::__throw_bad_cast(), std::bad_cast);
    EXPECT_THROW(std::__throw_bad_typeid(), std::bad_typeid);
    EXPECT_THROW(std::__throw_bad_exception(), std::bad_exception);
}

}  // namespace

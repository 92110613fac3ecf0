// The owner template against a fake close function that records its calls: a
// double close, a leak or a clobbered last error shows in the record.
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "win/Owners.h"

namespace {

// The record shared by FakeClose and the tests, in closing order. It is at namespace scope because
// the table's lambdas are plain function pointers and cannot capture.
std::vector<HANDLE> closed;
// The two codes must differ: if closing leaked its own error into the caller's, equal codes would
// hide it.
constexpr DWORD kErrorOfClose = ERROR_INVALID_HANDLE;
constexpr DWORD kCallersError = ERROR_FILE_NOT_FOUND;

// Succeeds but still overwrites the last error, so an owner that does not save and restore it
// around the close is caught.
BOOL WINAPI FakeClose(HANDLE handle) {
    closed.push_back(handle);
    SetLastError(kErrorOfClose);
    return TRUE;
}

using unique_fake = UniqueAny<HANDLE, decltype(&FakeClose), FakeClose>;
using unique_fake_file = UniqueAny<HANDLE, decltype(&FakeClose), FakeClose, kInvalidHandleValue>;

// Makes a handle from a small number. It is compared and recorded but never given to Windows, so
// it need not name a real object.
HANDLE Fake(std::intptr_t n) { return reinterpret_cast<HANDLE>(n); }

class Owners : public testing::Test {
protected:
    void SetUp() override { closed.clear(); }
};

TEST_F(Owners, EachValueIsClosedExactlyOnceWhateverPathItTakes) {
    const HANDLE a = Fake(1), b = Fake(2), c = Fake(3);
    const struct {
        const char* path;
        void (*run)();
        std::vector<HANDLE> closed;
    } table[] = {
        {"destructor", [] { unique_fake owner(Fake(1)); }, {a}},
        {"reset to another",
         [] {
             unique_fake owner(Fake(1));
             owner.reset(Fake(2));
             // Checked while the owner is still alive, to show that reset closes the old value at
             // once. The new one follows in the destructor, hence {a, b}.
             EXPECT_EQ(closed, std::vector<HANDLE>{Fake(1)});
         },
         {a, b}},
        {"release",
         [] {
             unique_fake owner(Fake(1));
             EXPECT_EQ(owner.release(), Fake(1));
             EXPECT_FALSE(owner);
         },
         {}},
        {"move construction",
         [] {
             unique_fake from(Fake(1));
             unique_fake to(std::move(from));
             EXPECT_FALSE(from);
             EXPECT_EQ(to.get(), Fake(1));
         },
         {a}},
        {"move assignment",
         [] {
             unique_fake from(Fake(1));
             unique_fake to(Fake(2));
             to = std::move(from);
             // The target's old value 2 goes at the assignment, and 1 when the target dies. The
             // emptied source adds nothing, so the record is {b, a}.
             EXPECT_EQ(closed, std::vector<HANDLE>{Fake(2)});
         },
         {b, a}},
        {"self move",
         [] {
             unique_fake owner(Fake(1));
             // Moving through a reference makes this a self-move without naming the same variable
             // on both sides. The value must survive it and be closed once, at the end.
             unique_fake& alias = owner;
             owner = std::move(alias);
             EXPECT_EQ(owner.get(), Fake(1));
         },
         {a}},
        {"put frees the old value before handing out the slot",
         [] {
             unique_fake owner(Fake(1));
             HANDLE* slot = owner.put();
             EXPECT_EQ(closed, std::vector<HANDLE>{Fake(1)});
             EXPECT_EQ(*slot, nullptr);
             *slot = Fake(3);
         },
         {a, c}},
        {"default owner", [] { unique_fake owner; }, {}},
        {"INVALID_HANDLE_VALUE owns nothing", [] { unique_fake_file owner(INVALID_HANDLE_VALUE); }, {}},
        {"null owns nothing", [] { unique_fake owner(nullptr); }, {}},
    };
    for (const auto& row : table) {
        // SetUp runs once for the whole test, not per row, so the record is emptied here;
        // otherwise a row would inherit the closes of the one before.
        closed.clear();
        row.run();
        // Compared after run has returned, when the row's owners are destroyed, so closes made by
        // destructors count too.
        EXPECT_EQ(closed, row.closed) << row.path;
    }
}

TEST_F(Owners, TheInvalidValueDecidesWhatIsHeld) {
    unique_fake_file file;
    EXPECT_EQ(file.get(), INVALID_HANDLE_VALUE);
    EXPECT_FALSE(file);
    // An empty owner's slot starts at its own invalid value, not null, and handing it out closes
    // nothing.
    EXPECT_EQ(*file.put(), INVALID_HANDLE_VALUE);
    file.reset(Fake(5));
    EXPECT_TRUE(file);
    EXPECT_EQ(file.release(), Fake(5));
    EXPECT_EQ(file.get(), INVALID_HANDLE_VALUE);
    EXPECT_TRUE(closed.empty());
}

TEST_F(Owners, ClosingKeepsTheCallersLastError) {
    {
        unique_fake owner(Fake(1));
        SetLastError(kCallersError);
        owner.reset();
        EXPECT_EQ(GetLastError(), kCallersError);
        owner.reset(Fake(2));
        SetLastError(kCallersError);
        owner.put();
        EXPECT_EQ(GetLastError(), kCallersError);
        owner.reset(Fake(3));
        // The third close comes from the destructor at the end of this block, so the error is set
        // last and read after the brace.
        SetLastError(kCallersError);
    }
    EXPECT_EQ(GetLastError(), kCallersError);
    EXPECT_EQ(closed.size(), 3u);
}

TEST(RealOwners, AFileHandleIsReallyClosed) {
    wchar_t directory[MAX_PATH], path[MAX_PATH];
    ASSERT_NE(GetTempPathW(MAX_PATH, directory), 0u);
    ASSERT_NE(GetTempFileNameW(directory, L"own", 0, path), 0u);
    // GetTempFileNameW with 0 has already created the file, so OPEN_EXISTING finds it.
    // Delete-on-close ties the file to the handle: once the handle is closed, the path is gone,
    // which is what the attribute checks observe.
    unique_hfile file(CreateFileW(path, GENERIC_WRITE, FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_DELETE_ON_CLOSE, nullptr));
    ASSERT_TRUE(file);
    EXPECT_NE(GetFileAttributesW(path), INVALID_FILE_ATTRIBUTES);
    file.reset();
    EXPECT_EQ(GetFileAttributesW(path), INVALID_FILE_ATTRIBUTES);
}

TEST(ScopeExit, RunsOnceOnEveryWayOutUnlessReleased) {
    int runs = 0;
    {
        const auto cleanUp = scope_exit([&] { ++runs; });
    }
    EXPECT_EQ(runs, 1);
    try {
        const auto cleanUp = scope_exit([&] { ++runs; });
        // Unwinding destroys the guard before the handler is entered, so the count is already 2
        // after the catch.
        throw std::runtime_error("out");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(runs, 2);
    {
        // Not const, unlike the guards above, because release changes the guard.
        auto cleanUp = scope_exit([&] { ++runs; });
        cleanUp.release();
    }
    EXPECT_EQ(runs, 2);
}

TEST(SelectedObject, PutsBackWhatItReplaced) {
    const unique_memdc dc(CreateCompatibleDC(nullptr));
    ASSERT_TRUE(dc);
    const unique_hbitmap picture(CreateBitmap(4, 4, 1, 1, nullptr));
    ASSERT_TRUE(picture);
    const HGDIOBJ before = GetCurrentObject(dc.get(), OBJ_BITMAP);
    {
        // The inner scope ends before picture is destroyed, so the bitmap is out of the DC by the
        // time its owner deletes it.
        const SelectedObject selected(dc.get(), picture.get());
        EXPECT_EQ(GetCurrentObject(dc.get(), OBJ_BITMAP), picture.get());
    }
    EXPECT_EQ(GetCurrentObject(dc.get(), OBJ_BITMAP), before);
}

}  // namespace

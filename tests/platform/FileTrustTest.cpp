/*
 * Checks the decision whether only trusted users could change a file, by building small trees with
 * chosen owners, modes and symbolic links and asking Platform::checkOnlyTrustedCanWrite about a
 * path in them. Each table row supplies a builder and the exact reason expected; the parameterized
 * test makes a fresh Tree, runs the builder, then compares verdict and reason. Two further tests
 * cover a relative path and the call without an explicit user. All of them need root, because they
 * give entries to other uids, and skip themselves otherwise.
 */
#include "platform/FileTrust.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>

#include "TestSupport.hpp"

namespace {

using Testing::TempDir;

// Users no account has: the tests run as root, which may give files away.
constexpr std::uint32_t agentUser = 4000001;
// Expected reasons spell this number and agentUser's out as text, so changing either constant
// means changing those strings.
constexpr std::uint32_t otherUser = 4000000;

// Throws instead of using ASSERT, which works only in functions returning void, while the builders
// return paths. GoogleTest reports the exception as a failure of the running test.
void check(int result, const std::string& what) {
    if (result != 0) {
        throw std::runtime_error(what + ": " + std::strerror(errno));
    }
}

// Builds entries below a fresh temporary folder (root's, mode 0700, inside the sticky /tmp).
class Tree {
public:
    // Only forms the name and creates nothing, so rows can also use it for entries that are meant
    // to be missing.
    std::string path(const std::string& relative) const { return dir_.file(relative); }
    const std::string& base() const { return dir_.path(); }

    // Creates a single level, so parents have to be made first: "opt" before "opt/plugins". The
    // mode is applied afterwards by chmod because mkdir filters its mode through the umask; with
    // 022, 0777 would become 0755 and the loose-folder rows would test nothing.
    std::string folder(const std::string& relative, unsigned mode = 0755, std::uint32_t owner = 0) const {
        const std::string at = path(relative);
        check(::mkdir(at.c_str(), 0700), "mkdir " + at);
        own(at, mode, owner);
        return at;
    }
    std::string file(const std::string& relative, unsigned mode = 0644, std::uint32_t owner = 0) const {
        const std::string at = path(relative);
        Testing::writeFile(at, "#!/bin/sh\n");
        own(at, mode, owner);
        return at;
    }
    // Stores the target text as given, so it may be relative or lead nowhere. lchown changes the
    // link itself, where chown would follow it to the target or fail on a dangling one.
    std::string link(const std::string& relative, const std::string& target, std::uint32_t owner = 0) const {
        const std::string at = path(relative);
        check(::symlink(target.c_str(), at.c_str()), "symlink " + at);
        check(::lchown(at.c_str(), owner, static_cast<gid_t>(-1)), "lchown " + at);
        return at;
    }

private:
    // Passing -1 leaves the group as it was at creation; the expected reasons count on that being
    // group 0.
    static void own(const std::string& at, unsigned mode, std::uint32_t owner) {
        check(::chown(at.c_str(), owner, static_cast<gid_t>(-1)), "chown " + at);
        // After chown, which clears the set-id bits.
        check(::chmod(at.c_str(), mode), "chmod " + at);
    }

    TempDir dir_;
};

struct TrustCase {
    const char* label;
    // Makes the entries and gives the path to check.
    std::function<std::string(const Tree&)> build;
    // Empty when only trusted users can change the file; otherwise the reason,
    // with "@" standing for the tree's base folder.
    std::string reason;
};

// GoogleTest finds this by argument-dependent lookup and prints the label instead of the raw bytes
// of the struct.
void PrintTo(const TrustCase& row, std::ostream* out) {
    *out << row.label;
}

// The base folder differs from run to run, so reasons are written with "@" and filled in here.
// With base /tmp/x, "@/opt is writable by others" becomes "/tmp/x/opt is writable by others".
// Every "@" is replaced, as the link rows contain several.
std::string expanded(const std::string& text, const std::string& base) {
    std::string result;
    for (const char c : text) {
        if (c == '@') {
            result += base;
        } else {
            result += c;
        }
    }
    return result;
}

class OnlyTrustedCanWrite : public ::testing::TestWithParam<TrustCase> {};

TEST_P(OnlyTrustedCanWrite, FollowsThePathFromTheRoot) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "only root can give files away";
    }
    const TrustCase& row = GetParam();
    Tree tree;
    // The tree has to be complete before the check runs, and it stays in scope until the
    // comparisons are done.
    const std::string path = row.build(tree);
    const Platform::WriteAccess access = Platform::checkOnlyTrustedCanWrite(path, agentUser);
    // An empty reason and a positive verdict must go together; a refusal always has to say why.
    EXPECT_EQ(access.onlyTrusted, row.reason.empty()) << access.reason;
    EXPECT_EQ(access.reason, expanded(row.reason, tree.base()));
}

// The walk goes down from the root and reports the first entry that fails, so each refused row
// fixes which one that is. Trusted owners are root and the user passed in. Where both group and
// others may write, as with 0777 or 0666, the reason names others.
const TrustCase trustCases[] = {
    {"RootsFileInRootsFolders",
     [](const Tree& t) {
         t.folder("plugins");
         return t.file("plugins/run.sh", 0755);
     },
     ""},
    {"TheAgentUsersFileAndFolder",
     [](const Tree& t) {
         t.folder("plugins", 0700, agentUser);
         return t.file("plugins/run.sh", 0700, agentUser);
     },
     ""},
    {"FileOfAnotherUser",
     [](const Tree& t) {
         t.folder("plugins");
         return t.file("plugins/run.sh", 0755, otherUser);
     },
     "@/plugins/run.sh is owned by uid 4000000"},
    {"FileWritableByItsGroup",
     [](const Tree& t) {
         t.folder("plugins");
         // Write access for a group is refused even when the group is 0, since its members need
         // not be trusted.
         return t.file("plugins/run.sh", 0775);
     },
     "@/plugins/run.sh is writable by group 0"},
    {"FileWritableByOthers",
     [](const Tree& t) {
         t.folder("plugins");
         return t.file("plugins/run.sh", 0757);
     },
     "@/plugins/run.sh is writable by others"},
    {"FolderOfAnotherUser",
     [](const Tree& t) {
         t.folder("plugins", 0755, otherUser);
         return t.file("plugins/run.sh", 0755);
     },
     "@/plugins is owned by uid 4000000"},
    {"FolderWritableByItsGroup",
     [](const Tree& t) {
         t.folder("plugins", 0775);
         return t.file("plugins/run.sh", 0755);
     },
     "@/plugins is writable by group 0"},
    {"FolderFurtherUpWritableByOthers",
     [](const Tree& t) {
         // Whoever can write here could rename opt/plugins and put another folder in its place, so
         // trusted entries further down do not help.
         t.folder("opt", 0777);
         t.folder("opt/plugins");
         return t.file("opt/plugins/run.sh", 0755);
     },
     "@/opt is writable by others"},
    {"StickyFolderWritableByAllHoldingATrustedFile",
     [](const Tree& t) {
         // In a sticky folder only root, the folder's owner or an entry's owner may rename or
         // remove that entry. A trusted entry therefore cannot be swapped out, and the open mode
         // is tolerated on the way down. When such a folder is itself the path checked, as in a
         // later row, the mode counts against it.
         t.folder("shared", 01777);
         return t.file("shared/run.sh", 0755);
     },
     ""},
    {"StickyFolderWritableByItsGroupHoldingATrustedFolder",
     [](const Tree& t) {
         t.folder("shared", 01770);
         t.folder("shared/plugins", 0755, agentUser);
         return t.file("shared/plugins/run.sh", 0755);
     },
     ""},
    {"StickyFolderHoldingAFileOfAnotherUser",
     [](const Tree& t) {
         t.folder("shared", 01777);
         // The sticky bit protects an entry from everyone but its owner, and here the owner is the
         // untrusted one.
         return t.file("shared/run.sh", 0755, otherUser);
     },
     "@/shared/run.sh is owned by uid 4000000"},
    {"StickyFolderItselfChecked", [](const Tree& t) { return t.folder("shared", 01777); },
     "@/shared is writable by others"},
    {"LinkToAFileInALooseFolder",
     [](const Tree& t) {
         t.folder("plugins");
         t.folder("loose", 0777);
         t.file("loose/run.sh", 0755);
         // After following a link, the walk also judges the folders leading to the target. The
         // reason then adds the link with its target text exactly as stored, whether absolute or
         // relative.
         return t.link("plugins/run.sh", t.path("loose/run.sh"));
     },
     "@/loose is writable by others (reached through the symbolic link @/plugins/run.sh -> @/loose/run.sh)"},
    {"RelativeLinkUpIntoALooseFolder",
     [](const Tree& t) {
         t.folder("plugins");
         t.folder("loose", 0775);
         t.file("loose/run.sh", 0755);
         return t.link("plugins/run.sh", "../loose/run.sh");
     },
     "@/loose is writable by group 0 (reached through the symbolic link @/plugins/run.sh -> "
     "../loose/run.sh)"},
    {"RelativeLinkUpIntoATrustedFolder",
     [](const Tree& t) {
         t.folder("plugins");
         t.folder("bin");
         t.file("bin/run.sh", 0755);
         // The "." and the empty component from the double slash must be passed over without being
         // taken for names.
         return t.link("plugins/run.sh", "./../bin//run.sh");
     },
     ""},
    {"LinkInALooseFolderToATrustedFile",
     [](const Tree& t) {
         t.folder("loose", 0777);
         t.folder("bin");
         t.file("bin/run.sh", 0755);
         // The folder holding the link fails before the link is read, so the reason has no
         // "reached through" part.
         return t.link("loose/run.sh", t.path("bin/run.sh"));
     },
     "@/loose is writable by others"},
    {"LinkOfAnotherUser",
     [](const Tree& t) {
         t.folder("plugins");
         t.file("plugins/real.sh", 0755);
         // A link's owner could point it elsewhere, so the link is judged by its owner. Its mode
         // says nothing, because Linux shows 0777 for symbolic links.
         return t.link("plugins/run.sh", "real.sh", otherUser);
     },
     "@/plugins/run.sh is owned by uid 4000000"},
    {"LinkedFolderOnTheWayToALooseFile",
     [](const Tree& t) {
         t.folder("real");
         t.file("real/run.sh", 0666);
         t.link("plugins", "real");
         // The link stands in the middle of the path; the rest, run.sh, must be carried on into
         // real.
         return t.path("plugins/run.sh");
     },
     "@/real/run.sh is writable by others (reached through the symbolic link @/plugins -> real)"},
    {"ChainOfLinksEndingInATrustedFile",
     [](const Tree& t) {
         t.folder("bin");
         t.file("bin/run.sh", 0755);
         t.link("second", "bin/run.sh");
         return t.link("first", t.path("second"));
     },
     ""},
    {"DotDotAfterALinkLeavesTheTargetsFolder",
     [](const Tree& t) {
         // The kernel takes ".." from the folder a link leads to, not the link's.
         t.folder("a");
         t.folder("a/deep");
         t.folder("a/loose", 0777);
         t.file("a/loose/run.sh", 0755);
         t.folder("b");
         t.link("b/jump", t.path("a/deep"));
         // Following the link gives a/deep, ".." then gives a, and the walk goes on to a/loose.
         // Collapsing "jump/.." as text would look for b/loose, which does not exist.
         return t.path("b/jump/../loose/run.sh");
     },
     "@/a/loose is writable by others (reached through the symbolic link @/b/jump -> @/a/deep)"},
    {"LinksInALoop",
     [](const Tree& t) {
         t.link("one", "two");
         t.link("two", "one");
         // The limit of 40 ends the loop. Odd steps follow one and even steps follow two, so the
         // 40th link followed is two -> one, the link the reason names; the next would be the
         // 41st.
         return t.path("one");
     },
     "more than 40 symbolic links on the way to @/one (reached through the symbolic link @/two -> one)"},
    {"MissingFile",
     [](const Tree& t) {
         t.folder("plugins");
         return t.path("plugins/run.sh");
     },
     "@/plugins/run.sh does not exist"},
    {"LinkToAMissingFile",
     [](const Tree& t) {
         t.folder("plugins");
         return t.link("plugins/run.sh", "gone.sh");
     },
     "@/plugins/gone.sh does not exist (reached through the symbolic link @/plugins/run.sh -> gone.sh)"},
    {"FileOnTheWay",
     [](const Tree& t) {
         t.file("plugins", 0755);
         return t.path("plugins/run.sh");
     },
     "@/plugins is not a folder"},
    {"EmptyPath", [](const Tree&) { return std::string(); }, "the path is empty"},
};

// Labels become part of the test names, so each must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, OnlyTrustedCanWrite, ::testing::ValuesIn(trustCases),
                         [](const auto& info) { return std::string(info.param.label); });

// Restores the current folder on scope exit.
class InFolder {
public:
    explicit InFolder(const std::string& folder) {
        char previous[4096];
        // getcwd signals failure by a null pointer, translated here into the nonzero result that
        // check expects. The old folder is saved before chdir, so a throw from either call leaves
        // the current folder unchanged.
        check(::getcwd(previous, sizeof previous) == nullptr ? -1 : 0, "getcwd");
        previous_ = previous;
        check(::chdir(folder.c_str()), "chdir " + folder);
    }
    // The result is dropped on purpose: going through check could throw out of a destructor and
    // end the program.
    ~InFolder() { static_cast<void>(::chdir(previous_.c_str())); }
    InFolder(const InFolder&) = delete;
    InFolder& operator=(const InFolder&) = delete;

private:
    std::string previous_;
};

TEST(OnlyTrustedCanWriteHere, ARelativePathStartsAtTheCurrentFolder) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "only root can give files away";
    }
    Tree tree;
    tree.folder("loose", 0777);
    tree.folder("loose/plugins");
    tree.file("loose/plugins/run.sh", 0755);
    // Declared after tree and so destroyed before it, which moves the process out of the folder
    // while the tree still exists.
    const InFolder here(tree.path("loose/plugins"));
    const Platform::WriteAccess access = Platform::checkOnlyTrustedCanWrite("run.sh", agentUser);
    EXPECT_FALSE(access.onlyTrusted);
    // The folder at fault lies above the current one and appears with its full path, although the
    // argument was just "run.sh". A relative path is thus judged from the root as well.
    EXPECT_EQ(access.reason, tree.path("loose") + " is writable by others");
}

TEST(OnlyTrustedCanWriteHere, TheAgentsEffectiveUserIsTrusted) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "only root can give files away";
    }
    Tree tree;
    tree.folder("plugins");
    const std::string mine = tree.file("plugins/mine.sh", 0755, ::geteuid());
    const std::string theirs = tree.file("plugins/theirs.sh", 0755, agentUser);
    EXPECT_TRUE(Platform::checkOnlyTrustedCanWrite(mine).onlyTrusted);
    // Without a second argument agentUser gets no special standing, so a file that would pass when
    // that uid is handed in is refused here.
    const Platform::WriteAccess access = Platform::checkOnlyTrustedCanWrite(theirs);
    EXPECT_FALSE(access.onlyTrusted);
    EXPECT_EQ(access.reason, theirs + " is owned by uid 4000001");
}

}  // namespace

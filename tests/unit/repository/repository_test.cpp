// The backup repository against the git program: what a commit does when
// someone else moved the branch meanwhile, and what the service's readers
// see while a commit holds the repository.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sched.h>

#include <future>
#include <thread>

#include "files.h"
#include "git_store.h"
#include "backup.h"
#include "push.h"
#include "search.h"

namespace {

std::string sh(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    for (int c; p && (c = fgetc(p)) != EOF;) out += (char)c;
    if (p) pclose(p);
    return out;
}

struct scratch {
    std::string dir;
    scratch() {
        char name[] = "/tmp/kelputil-store-XXXXXX";
        dir = mkdtemp(name);
    }
    ~scratch() { remove_tree(dir); }
    // A host's staged folder holding one file, config.dat or another.
    std::string staged(const std::string& text, const std::string& file = "config.dat") {
        std::string folder = dir + "/staged";
        sh("mkdir -p " + folder + "/config && printf '" + text + "' > " + folder + "/" + file);
        return folder;
    }
};

const std::string git = "git -c user.name=other -c user.email=other@localhost -C ";

// Another program commits between the commit's reading of the branch and
// its moving it (the message is asked for in between): its commit stays,
// this one is not added, and the work tree is its last commit's.
TEST(store, a_branch_moved_meanwhile_keeps_its_commit) {
    for (bool first : {true, false}) {
        scratch s;
        std::unique_ptr<git_store> store;
        std::string bk = s.dir + "/bk";
        std::vector<std::string> changed;
        std::string commit;
        ASSERT_TRUE(git_store::open_repository(bk, true, false, &store));
        auto plain = [](const std::vector<std::string>&) { return std::string("mine\n"); };
        if (!first) {
            ASSERT_TRUE(store->commit_staged({{"h", s.staged("one")}}, {}, plain, &changed, &commit));
        }
        auto meanwhile = [&](const std::vector<std::string>&) {
            sh(git + bk + " commit -q --allow-empty -m other");
            return std::string("lost\n");
        };
        kelp::status st = store->commit_staged({{"h", s.staged("two")}}, {}, meanwhile, &changed, &commit);
        EXPECT_FALSE(st);
        EXPECT_NE(st.message.find("moved while this backup was made"), std::string::npos) << st.message;
        EXPECT_EQ(sh(git + bk + " log --format=%s"), first ? "other\n" : "other\nmine\n");
        EXPECT_EQ(sh(git + bk + " status --porcelain") + sh(git + bk + " fsck --no-dangling 2>&1"), "");
    }
}

// A commit the disk cannot take (full, read-only) fails as the disk's, with
// its errno, so that a run stops and the service can say the repository is
// not writable; HEAD stays.
TEST(store, a_commit_the_disk_cannot_take_says_so) {
    ASSERT_EQ(unshare(CLONE_NEWNS), 0) << "needs root";
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    for (int err : {ENOSPC, EROFS}) {
        scratch s;
        std::string disk = s.dir + "/disk";
        std::unique_ptr<git_store> store;
        std::vector<std::string> changed;
        std::string commit;
        ASSERT_EQ(mkdir(disk.c_str(), 0700) | mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=256k"), 0);
        ASSERT_TRUE(git_store::open_repository(disk + "/bk", true, false, &store));
        if (err == ENOSPC) sh("head -c 1M /dev/zero > " + disk + "/fill 2>/dev/null");
        if (err == EROFS) mount(nullptr, disk.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr);
        auto message = [](const std::vector<std::string>&) { return std::string("h\n"); };
        kelp::status st = store->commit_staged({{"h", s.staged("x")}}, {}, message, &changed, &commit);
        EXPECT_EQ(st.code, err) << st.message;
        EXPECT_EQ(sh(git + disk + "/bk rev-parse -q --verify HEAD"), "");
        umount2(disk.c_str(), MNT_DETACH);
    }
}

TEST(store, a_remote_in_the_log_has_no_password) {
    struct { const char* remote; const char* shown; } rows[] = {
        {"https://backup:s3cret@git.example/r.git", "https://backup:***@git.example/r.git"},
        {"https://backup@git.example:8443/r.git", "https://backup@git.example:8443/r.git"},
        {"http://127.0.0.1:9419/x@y.git", "http://127.0.0.1:9419/x@y.git"}, {"git@host:r.git", "git@host:r.git"},
    };
    for (const auto& r : rows) EXPECT_EQ(shown_remote(r.remote), r.shown);
}

// Held shut as at an exit that leaves runs behind: never destroyed.
backup_store* frozen;

// Reads go on while a commit holds the repository; sizes, search and
// changes name paths within the host's folder, times as numbers.
TEST(store, reads_take_no_lock_and_name_paths_within_the_host) {
    scratch s;
    serve_options o;
    o.into = s.dir + "/bk";
    std::unique_ptr<backup_store> served;
    std::unique_ptr<git_store> other;
    std::vector<std::string> changed;
    std::string commit;
    ASSERT_TRUE(backup_store::open_repository(o, s.dir + "/state.db", {"r1", "r2"}, &served));
    ASSERT_TRUE(git_store::open_repository(o.into, false, false, &other));
    auto message = [](const std::vector<std::string>&) { return std::string("r1\n"); };
    long long before = time(nullptr);
    std::string staged = s.staged("a\\nneedle\\n", "config/fw.scr");
    ASSERT_TRUE(other->commit_staged({{"r1", staged}}, {}, message, &changed, &commit));
    (frozen = served.release())->freeze();
    auto answer = std::make_shared<std::promise<json>>();  // outlives the test when the read hangs
    std::future<json> got = answer->get_future();
    std::thread([answer] {
        answer->set_value(frozen->reading([](git_store& git) {
            std::vector<git_store::file_size> r1, r2;
            json changes, history;
            git.files_at("", "r1", &r1), git.files_at("", "r2", &r2),
                git.changes_between(0, 1LL << 40, "", 10, &changes);
            git.history("r1", &history);
            return json{{"sizes", {r1[0].path, r1[0].size, r2.size()}},
                        {"search", search_files(git, {"r2", "r1"}, "needle")},
                        {"changes", changes},
                        {"history", history}};
        }));
    }).detach();
    ASSERT_EQ(got.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "a read waited for the commit";
    json r = got.get();
    EXPECT_EQ(r["sizes"], json({"config/fw.scr", 9, 0}));
    EXPECT_EQ(r["search"], json::parse(R"([{"host":"r1","path":"config/fw.scr","line":2,"text":"needle"}])"));
    EXPECT_EQ(r["changes"][0]["host"], "r1");
    EXPECT_EQ(r["changes"][0]["files"], json::parse(R"([{"path":"config/fw.scr","status":"A"}])"));
    EXPECT_EQ(r["history"][0]["files"], r["changes"][0]["files"]);
    EXPECT_GE(r["history"][0]["time"].get<long long>(), before);
}

}  // namespace

// Damaged copies of a data directory: one fixture (two databases, tables with
// rows, unique and non-unique indexes, a checkpoint, then more changes), then
// copy after copy with one stored file cut, flipped, emptied, deleted or with
// a number raised, or a log with records read back as zeros. Every copy must
// either start with every answered row, table and index as the undamaged copy
// has them (and its unique indexes still refusing duplicates), or refuse to
// start naming the damaged file, or (records of a log lost to zeros with
// nothing intact after them) start reporting the loss: a line naming the log
// and SHOW WAL's discarded_records. A start that serves anything else is
// silent loss.
//
// KYREL_DAMAGE_SWEEP=1 flips and cuts at many more offsets (slow).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kyrel_test.h"
#include "wal_log_bytes.h"
#include "writes_helpers.h"

namespace {

namespace fs = std::filesystem;
using kyrel_test::TestServer;
using writes_test::Client;
using writes_test::ok;

const char kPassword[] = "copies-pw";

using writes_test::slurp;
using writes_test::spill;

// One damage done to one file.
struct Damage {
    std::string kind;  // the file kind it is counted under
    std::string file;  // relative to the data root; the refusal must name it
    std::string what;  // "flip 17.3", "cut 40", "emptied", ...
    bool emptied = false;
    std::function<void(const fs::path&)> apply;
};

// Where the first number after the checksum line (or from the start) is.
bool first_number(const std::string& text, size_t from, size_t* at, size_t* len) {
    const size_t p = text.find_first_of("0123456789", from);
    if (p == std::string::npos) return false;
    *at = p;
    *len = text.find_first_not_of("0123456789", p) - p;
    return true;
}

std::vector<Damage> damages_for(const std::string& kind, const std::string& file,
                                const std::string& bytes, bool sweep) {
    std::vector<Damage> out;
    const size_t size = bytes.size();
    const size_t header = bytes.rfind("CHECKSUM ", 0) == 0 ? bytes.find('\n') + 1 : 0;
    auto add = [&](std::string what, std::function<void(const fs::path&)> f, bool emptied = false) {
        out.push_back({kind, file, std::move(what), emptied, std::move(f)});
    };
    std::vector<size_t> flips = {0, 4, 12, header, header + (size - header) / 2, size - 2, size - 1};
    std::vector<size_t> cuts = {1, header, size / 2, size - 1};
    if (kind == "segment") flips.insert(flips.end(), {8, 9, 17});  // deleted byte, lengths, key
    // Text files: the lowest bit of each number's digits (a unique flag 1
    // becomes 0, a segment number moves by one) and of each table's name.
    std::vector<size_t> low_bits;
    if (kind != "segment" && kind != ".idx") {
        for (size_t o = header; o < size && low_bits.size() < 16; o++)
            if (bytes[o] >= '0' && bytes[o] <= '9') low_bits.push_back(o);
        for (size_t o = bytes.find("TABLE ", header); o != std::string::npos;
             o = bytes.find("TABLE ", o + 1))
            low_bits.push_back(o + 6);
    }
    if (sweep) {
        const size_t step = std::max<size_t>(1, size / 97);
        for (size_t o = 0; o < size; o += step) {
            flips.push_back(o);
            cuts.push_back(o);
        }
    }
    std::sort(flips.begin(), flips.end());
    flips.erase(std::unique(flips.begin(), flips.end()), flips.end());
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    for (size_t o : flips) {
        if (o >= size) continue;
        const int bit = (int)(o % 8);
        add("flip " + std::to_string(o) + "." + std::to_string(bit), [o, bit](const fs::path& p) {
            std::string t = slurp(p);
            t[o] = (char)(t[o] ^ (1 << bit));
            spill(p, t);
        });
    }
    for (size_t o : low_bits) {
        add("low bit of " + std::to_string(o), [o](const fs::path& p) {
            std::string t = slurp(p);
            t[o] = (char)(t[o] ^ 1);
            spill(p, t);
        });
    }
    for (size_t n : cuts) {
        if (n == 0 || n >= size) continue;
        add("cut to " + std::to_string(n), [n](const fs::path& p) { fs::resize_file(p, n); });
    }
    add("emptied", [](const fs::path& p) { spill(p, ""); }, true);
    add("deleted", [](const fs::path& p) { fs::remove(p); });
    size_t at = 0, len = 0;
    if (kind != "segment" && kind != ".idx" && kind != "catalog.meta" &&
        first_number(bytes, header, &at, &len)) {
        for (int by : {1, 3, 5}) {
            add("number raised by " + std::to_string(by), [at, len, by](const fs::path& p) {
                std::string t = slurp(p);
                const unsigned long long v = std::stoull(t.substr(at, len)) + (unsigned)by;
                t.replace(at, len, std::to_string(v));
                spill(p, t);
            });
        }
    }
    return out;
}

// A log's records read back as zeros, the bytes of a log file (its space
// laid down ahead included): with intact records after them (a record's
// first 64 bytes, its magic alone) they stop the start; with nothing intact
// after them (4 KiB from a record's start, the first 4 KiB, the whole file:
// the fixture's logs are shorter than 4 KiB) the start reports them.
std::vector<Damage> log_damages(const std::string& file, const std::string& bytes) {
    std::vector<Damage> out;
    const std::vector<size_t> at = kyrel_test::log_record_offsets(kyrel_test::log_bytes_of(bytes));
    const size_t mid = at[at.size() / 2 - 1];
    auto zeroed = [&](std::string what, size_t from, size_t len) {
        len = std::min(len, bytes.size() - from);
        out.push_back({"log", file, std::move(what), false, [from, len](const fs::path& p) {
                           std::string t = slurp(p);
                           t.replace(from, len, len, '\0');
                           spill(p, t);
                       }});
    };
    zeroed("magic of the record at " + std::to_string(mid) + " zeroed", mid, 4);
    zeroed("64 bytes from " + std::to_string(mid) + " zeroed", mid, 64);
    zeroed("4 KiB from " + std::to_string(mid) + " zeroed", mid, 4096);
    zeroed("first 4 KiB zeroed", 0, 4096);
    zeroed("whole file zeroed", 0, bytes.size());
    return out;
}

class DamagedCopies : public ::testing::Test {
  protected:
    fs::path data() const { return fs::path(srv_.dir()) / "kyreldb_data"; }

    void must(Client& c, const std::string& statement) {
        const std::string r = c.sql(statement);
        ASSERT_TRUE(ok(r)) << statement << " -> " << r;
    }

    bool logs_empty() const {
        for (const char* db : {"default", "shop"}) {
            std::error_code ec;
            if (fs::file_size(data() / "databases" / db / "main.wal", ec) != 0 || ec) return false;
        }
        return true;
    }
    std::string segment_of(const std::string& db, const std::string& table) const {
        const fs::path dir = data() / "databases" / db / "tables" / table / "segments";
        if (!fs::exists(dir)) return "";
        for (const auto& e : fs::directory_iterator(dir))
            if (e.path().filename().string().rfind("seg_", 0) == 0)
                return fs::relative(e.path(), data()).string();
        return "";
    }

    // Two databases with rows and indexes, a checkpoint, then more changes
    // that live only in the logs; the server is killed at the end (the logs
    // hold the last changes, as after any crash).
    void build_fixture() {
        ASSERT_TRUE(srv_.start()) << srv_.last_error();
        Client c;
        ASSERT_TRUE(c.connect(srv_.port()));
        writes_test::login_admin_as(c, kPassword);
        must(c, "CREATE TABLE people (id int PRIMARY KEY, name string, email string)");
        must(c, "CREATE UNIQUE INDEX u_email ON people (email)");
        must(c, "CREATE INDEX by_name ON people (name)");
        for (int i = 1; i <= 30; ++i)
            must(c, "INSERT INTO people VALUES (" + std::to_string(i) + ", 'n" +
                        std::to_string(i % 7) + "', 'p" + std::to_string(i) + "@x')");
        writes_test::use_or_create_database(c, "shop");
        must(c, "CREATE TABLE items (id int PRIMARY KEY, sku string, qty int)");
        must(c, "CREATE UNIQUE INDEX u_sku ON items (sku)");
        for (int i = 1; i <= 20; ++i)
            must(c, "INSERT INTO items VALUES (" + std::to_string(i) + ", 'sku" +
                        std::to_string(i) + "', " + std::to_string(i * 3) + ")");
        // A DROP TABLE asks for a checkpoint (on its own thread).
        must(c, "CREATE TABLE scratch (id int PRIMARY KEY)");
        must(c, "DROP TABLE scratch");
        for (int i = 0; i < 3000 && (segment_of("default", "people").empty() ||
                                     segment_of("shop", "items").empty() || !logs_empty());
             i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_FALSE(segment_of("shop", "items").empty()) << "no checkpoint happened";
        ASSERT_TRUE(logs_empty()) << "the checkpoint left records in the logs";
        // After the checkpoint: rows, a change and a delete on both sides, and
        // a new table with a unique index in the second database.
        must(c, "CREATE TABLE orders (id int PRIMARY KEY, ref string)");
        must(c, "CREATE UNIQUE INDEX u_ref ON orders (ref)");
        for (int i = 1; i <= 5; ++i)
            must(c, "INSERT INTO orders VALUES (" + std::to_string(i) + ", 'r" + std::to_string(i) +
                        "')");
        must(c, "UPDATE items SET qty = 999 WHERE id = 4");
        must(c, "DELETE FROM items WHERE id = 5");
        must(c, "USE default");
        for (int i = 31; i <= 35; ++i)
            must(c, "INSERT INTO people VALUES (" + std::to_string(i) + ", 'late', 'p" +
                        std::to_string(i) + "@x')");
        must(c, "DELETE FROM people WHERE id = 2");
        srv_.kill9();
    }

    // What a started copy answers; compared with the undamaged copy's.
    std::string answers(Client& c) {
        std::string out;
        auto ask = [&](const std::string& q) { out += q + " -> " + c.sql(q) + "\n"; };
        ask("SHOW DATABASES");
        for (const char* db : {"default", "shop"}) {
            ask(std::string("USE ") + db);
            ask("SHOW TABLES");
        }
        ask("USE default");
        ask("SELECT * FROM people ORDER BY id");
        ask("SHOW INDEXES ON people");
        ask("USE shop");
        for (const char* t : {"items", "orders"}) {
            ask(std::string("SELECT * FROM ") + t + " ORDER BY id");
            ask(std::string("SHOW INDEXES ON ") + t);
        }
        return out;
    }

    // Every unique index still refuses a duplicate; false (and a failure)
    // when one took it.
    bool expect_unique_enforced(Client& c, const std::string& label) {
        bool held = true;
        const char* dups[][2] = {
            {"default", "INSERT INTO people VALUES (100, 'dup', 'p1@x')"},
            {"shop", "INSERT INTO items VALUES (100, 'sku1', 1)"},
            {"shop", "INSERT INTO orders VALUES (100, 'r1')"},
        };
        for (const auto& d : dups) {
            c.sql(std::string("USE ") + d[0]);
            const std::string r = c.sql(d[1]);
            EXPECT_FALSE(ok(r)) << label << ": a duplicate was accepted: " << d[1] << " -> " << r;
            held = held && !ok(r);
        }
        return held;
    }

    TestServer srv_;
};

TEST_F(DamagedCopies, EveryCopyStartsWholeOrRefusesNamingTheFile) {
    ASSERT_NO_FATAL_FAILURE(build_fixture());
    const fs::path pristine = fs::path(srv_.dir()) / "pristine";
    fs::copy(data(), pristine, fs::copy_options::recursive);
    auto restore = [&] {
        fs::remove_all(data());
        fs::copy(pristine, data(), fs::copy_options::recursive);
    };

    // The undamaged copy: what every started copy must answer.
    ASSERT_TRUE(srv_.start()) << srv_.last_error() << srv_.stderr_text();
    std::string expected;
    {
        Client c;
        ASSERT_TRUE(c.connect(srv_.port()));
        writes_test::login_admin_as(c, kPassword);
        expected = answers(c);
        for (const char* row : {"p35@x", "late", "sku20", "\"qty\":999", "r5", "u_email", "by_name",
                                "u_sku", "u_ref"})
            ASSERT_NE(expected.find(row), std::string::npos) << row << " missing:\n" << expected;
        ASSERT_EQ(expected.find("p2@x"), std::string::npos) << expected;
        ASSERT_EQ(expected.find("sku5"), std::string::npos) << expected;
    }
    ASSERT_EQ(srv_.stop(), 0);

    const bool sweep = getenv("KYREL_DAMAGE_SWEEP") != nullptr;
    const std::string people_seg = segment_of("default", "people");
    const std::string items_seg = segment_of("shop", "items");
    ASSERT_FALSE(people_seg.empty());
    const std::vector<std::pair<std::string, std::string>> files = {
        {"databases.meta", "databases.meta"},
        {"checkpoint", "bootstrap.checkpoint.meta"},
        {"checkpoint", "databases/default/checkpoint.meta"},
        {"checkpoint", "databases/shop/checkpoint.meta"},
        {"catalog.meta", "databases/default/catalog.meta"},
        {"catalog.meta", "databases/shop/catalog.meta"},
        {"manifest.meta", "databases/default/tables/people/manifest.meta"},
        {"manifest.meta", "databases/shop/tables/items/manifest.meta"},
        {"segment", people_seg},
        {"segment", items_seg},
        {"indexes.meta", "databases/default/tables/people/indexes.meta"},
        {"indexes.meta", "databases/shop/tables/items/indexes.meta"},
        {"indexes.meta", "databases/shop/tables/orders/indexes.meta"},
        {".idx", "databases/default/tables/people/u_email.idx"},
        {".idx", "databases/shop/tables/orders/u_ref.idx"},
    };
    std::vector<Damage> damages;
    for (const auto& f : files) {
        const std::string bytes = slurp(pristine / f.second);
        ASSERT_FALSE(bytes.empty()) << f.second;
        for (Damage& d : damages_for(f.first, f.second, bytes, sweep)) damages.push_back(d);
    }
    for (const char* log : {"databases/default/main.wal", "databases/shop/main.wal"}) {
        const std::string bytes = slurp(pristine / log);
        ASSERT_GE(kyrel_test::log_record_offsets(kyrel_test::log_bytes_of(bytes)).size(), 4u)
            << log;
        for (Damage& d : log_damages(log, bytes)) damages.push_back(d);
    }

    struct Count {
        int copies = 0, intact = 0, refused = 0, reported = 0, silent = 0;
    };
    std::map<std::string, Count> counts;
    for (const Damage& d : damages) {
        const std::string label = d.file + ": " + d.what;
        SCOPED_TRACE(label);
        restore();
        d.apply(data() / d.file);
        Count& n = counts[d.kind];
        n.copies++;
        const size_t seen = srv_.stderr_text().size();
        if (!srv_.start(std::chrono::seconds(10))) {
            const std::string said = srv_.stderr_text().substr(seen);
            const size_t at = said.find("refusing to start: ");
            const std::string why = at == std::string::npos ? said : said.substr(at);
            const bool named = at != std::string::npos && why.find(d.file) != std::string::npos;
            EXPECT_TRUE(named) << "refused without naming the file:\n" << said;
            EXPECT_NE(srv_.last_error().find("server exited with status 1"), std::string::npos)
                << srv_.last_error();
            if (d.emptied) {
                EXPECT_NE(why.find("empty"), std::string::npos) << why;
            }
            EXPECT_EQ(why.find("may be removed"), std::string::npos) << why;
            (named ? n.refused : n.silent)++;
            continue;
        }
        Client c;
        ASSERT_TRUE(c.connect(srv_.port()));
        writes_test::login_admin_as(c, kPassword);
        const std::string got = answers(c);
        if (got != expected) {
            // Records lost to zeros at a log's end are reported: a line
            // naming the log, and SHOW WAL's count.
            const std::string said = srv_.stderr_text().substr(seen);
            const std::string wal = kyrel_test::json_get(c.sql("SHOW WAL"), "wal");
            const bool reported =
                said.find("records lost to zeros at the end of ./kyreldb_data/" + d.file) !=
                    std::string::npos &&
                kyrel_test::json_get(wal, "discarded_records") != "0";
            EXPECT_TRUE(reported) << "started without what was answered, unreported:\n"
                                  << said << wal;
            (reported ? n.reported : n.silent)++;
            srv_.kill9();
            continue;
        }
        const bool whole = expect_unique_enforced(c, label);
        (whole ? n.intact : n.silent)++;
        srv_.kill9();  // the copy is thrown away; a graceful stop only takes longer
    }

    printf("damaged copies by file kind (copies: started whole / refused naming the file / "
           "started reporting the loss / silent)\n");
    int silent = 0;
    for (const auto& [kind, n] : counts) {
        printf("  %-14s %4d: %4d / %4d / %4d / %d\n", kind.c_str(), n.copies, n.intact,
               n.refused, n.reported, n.silent);
        silent += n.silent;
    }
    EXPECT_EQ(silent, 0);
}

}  // namespace

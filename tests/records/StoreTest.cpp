// SPDX-License-Identifier: GPL-3.0-or-later
// The records stores, each against the real thing: SQLite files, and a PostgreSQL server of the
// test's own. The same cases run on both where both must behave alike.
#include "records/Fields.h"
#include "records/PostgresStore.h"
#include "records/Recorder.h"
#include "records/Schema.h"
#include "records/SqliteStore.h"
#include "support/PostgresServer.h"
#include "support/TempFiles.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QSet>
#include <QTest>
#include <QUuid>
#include <array>
#include <csignal>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <thread>

namespace {

using records::StoreErrorCode;

QJsonObject Attempt(const QString& usbSerial = QStringLiteral("A1"),
                    const QString& result = "passed") {
    QJsonObject record;
    for (const records::Field& field : records::RecordFields()) {
        const QString name = QLatin1String(field.name);
        switch (field.kind) {
        case records::Field::Kind::Integer:
            record.insert(name, 7);
            break;
        case records::Field::Kind::Real:
            record.insert(name, 1.25);
            break;
        case records::Field::Kind::Boolean:
            record.insert(name, true);
            break;
        case records::Field::Kind::Time:
            record.insert(name, QStringLiteral("2026-12-08T10:00:00.123Z"));
            break;
        case records::Field::Kind::Text:
            record.insert(name, QStringLiteral("<%1> \"'; DROP TABLE records; --").arg(name));
            break;
        }
    }
    record.insert(QStringLiteral("id"), QUuid::createUuid().toString(QUuid::WithoutBraces));
    record.insert(QStringLiteral("record"), QStringLiteral("attempt"));
    record.insert(QStringLiteral("usb_serial"), usbSerial);
    record.insert(QStringLiteral("result"), result);
    return record;
}

// The same instant, however each store spells it.
QJsonObject SameTime(QJsonObject record) {
    const QDateTime time =
        QDateTime::fromString(record.value(QLatin1String("time")).toString(), Qt::ISODateWithMs);
    record.insert(QStringLiteral("time"), time.toUTC().toString(Qt::ISODateWithMs));
    return record;
}

TEST(StoreUrl, NamesAStoreOrSaysWhyNot) {
    struct Case {
        QString text;
        bool ok;
        QString shown; // or a part of the error
    };
    for (const Case& c : {
             Case{"sqlite:/var/lib/tavrel/r.sqlite", true, "sqlite:/var/lib/tavrel/r.sqlite"},
             Case{"sqlite:///var/r.sqlite", true, "sqlite:/var/r.sqlite"},
             Case{"postgresql://line@db.local:5433/records", true,
                  "postgresql://line@db.local:5433/records"},
             Case{"postgresql://line:hunter2@db.local/records", true,
                  "postgresql://line@db.local/records"},
             Case{"postgresql://line@db.local/records?sslmode=require&password=hunter2", true,
                  "postgresql://line@db.local/records?sslmode=require"},
             Case{"sqlite:", false, "needs the database file's path"},
             Case{"sqlite://var/r.sqlite", false, "names a host"},
             Case{"postgresql://line:hunter2@db.local/records?host=elsewhere", false,
                  "gives host as a query item"},
             Case{"mysql://line@db/records", false, "must be sqlite:PATH or postgresql://"},
             Case{"postgresql://line:hunter2@/records", false, "is no PostgreSQL URL"},
             Case{"postgresql://line:hunter2@db.local", false, "names no database"},
             Case{"records.sqlite", false, "must be sqlite:PATH"},
         }) {
        const auto url = records::ParseStoreUrl(c.text);
        ASSERT_EQ(bool(url), c.ok) << c.text.toStdString();
        const QString told = url ? url->shown : url.error().text;
        EXPECT_TRUE(told.contains(c.shown)) << told.toStdString();
        EXPECT_FALSE(told.contains(QLatin1String("hunter2"))) << "a password is never shown";
    }
}

// Both stores behind one face, each in a fresh file or database.
class Stores : public ::testing::TestWithParam<bool> {
  protected:
    static void SetUpTestSuite() {
        if (PostgresServer::Available()) {
            s_server = new PostgresServer;
        }
    }
    static void TearDownTestSuite() {
        delete s_server;
        s_server = nullptr;
    }
    void SetUp() override {
        if (Postgres() && !s_server) {
            GTEST_SKIP() << "no PostgreSQL server on this machine";
        }
        if (Postgres()) {
            const QString name = QStringLiteral("t%1").arg(++s_databases);
            s_server->Query("CREATE DATABASE " + name.toUtf8());
            m_url = *records::ParseStoreUrl(s_server->Url(name));
        } else {
            m_url = *records::ParseStoreUrl(QStringLiteral("sqlite:") + m_files.Path("r.sqlite"));
        }
    }
    bool Postgres() const { return GetParam(); }
    Result<std::unique_ptr<records::Store>, records::StoreError> Open(int upTo = -1) {
        if (Postgres()) {
            auto store = records::PostgresStore::Open(m_url, upTo);
            if (!store) {
                return store.error();
            }
            return std::unique_ptr<records::Store>(std::move(*store));
        }
        auto store = records::SqliteStore::Open(m_url.path, upTo);
        if (!store) {
            return store.error();
        }
        return std::unique_ptr<records::Store>(std::move(*store));
    }
    records::StoreDone Add(records::Store& store, const QList<QJsonObject>& batch) {
        if (Postgres()) {
            return static_cast<records::PostgresStore&>(store).Insert(batch);
        }
        for (const QJsonObject& record : batch) {
            if (auto added = static_cast<records::SqliteStore&>(store).Add(record); !added) {
                return added;
            }
        }
        return {};
    }
    void Sql(const QByteArray& statement) {
        if (Postgres()) {
            s_server->Query(statement, m_url.shown.section(QLatin1Char('/'), -1));
            return;
        }
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(m_url.path.toUtf8().constData(), &db), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db, statement.constData(), nullptr, nullptr, nullptr), SQLITE_OK)
            << sqlite3_errmsg(db);
        sqlite3_close(db);
    }

    static inline PostgresServer* s_server = nullptr;
    static inline int s_databases = 0;
    TempFiles m_files;
    records::StoreUrl m_url;
};

// Every field comes back as it went in, text that looks like SQL included; a record sent twice
// (the station lost the server's answer) is stored once; a board is found by its serial number.
TEST_P(Stores, KeepEveryFieldAndEachRecordOnce) {
    auto store = Open();
    ASSERT_TRUE(store) << store.error().text.toStdString();
    const QJsonObject first = Attempt(QStringLiteral("A1"));
    const QJsonObject second = Attempt(QStringLiteral("B2"), QStringLiteral("failed"));
    ASSERT_TRUE(Add(**store, {first, second}));
    if (Postgres()) {
        ASSERT_TRUE(Add(**store, {first, second})); // sent again after a cut
    }
    const records::Records all = (*store)->Fetch({});
    ASSERT_TRUE(all) << all.error().text.toStdString();
    ASSERT_EQ(all->size(), 2);
    EXPECT_EQ(SameTime(all->at(0)), SameTime(first));
    const records::Records board = (*store)->Fetch({{}, {}, {}, QStringLiteral("B2")});
    ASSERT_TRUE(board);
    ASSERT_EQ(board->size(), 1);
    EXPECT_EQ(board->first().value("id"), second.value("id"));
    // A job by its name takes that job's versions only.
    QList<QJsonObject> jobs;
    for (const char* job : {"fw 2", "fw 3", "fw test 2", "FW 2"}) {
        jobs << Attempt(QString::fromLatin1(job));
        jobs.last().insert(QStringLiteral("job"), QString::fromLatin1(job));
    }
    ASSERT_TRUE(Add(**store, jobs));
    const records::Records fw = (*store)->Fetch({{}, {}, QStringLiteral("fw"), {}});
    ASSERT_TRUE(fw);
    QStringList found;
    for (const QJsonObject& record : *fw) {
        found << record.value("job").toString();
    }
    EXPECT_EQ(found, (QStringList{"fw 2", "fw 3"}));
}

// A store written by an older tool is upgraded with its rows; one of a newer tool is refused.
TEST_P(Stores, UpgradeAnOlderSchemaAndRefuseANewerOne) {
    {
        auto old = Open(1);
        ASSERT_TRUE(old) << old.error().text.toStdString();
    }
    Sql("INSERT INTO records (id, record, \"time\", station) VALUES ('old-1', 'attempt', "
        "'2026-01-01T00:00:00.000Z', 's1')");
    auto upgraded = Open();
    ASSERT_TRUE(upgraded) << upgraded.error().text.toStdString();
    QJsonObject record = Attempt();
    record.insert(QStringLiteral("board_serial"), QStringLiteral("SN-0001"));
    ASSERT_TRUE(Add(**upgraded, {record}));
    const records::Records found = (*upgraded)->Fetch({{}, {}, {}, QStringLiteral("SN-0001")});
    ASSERT_TRUE(found);
    EXPECT_EQ(found->size(), 1);
    EXPECT_EQ((*upgraded)->Fetch({{}, QStringLiteral("s1"), {}, {}})->size(), 1);
    upgraded->reset();

    Sql("UPDATE tavrel_schema SET version = 99");
    const auto newer = Open();
    ASSERT_FALSE(newer);
    EXPECT_EQ(newer.error().code, StoreErrorCode::NewerSchema);
    EXPECT_TRUE(newer.error().text.contains("schema version 99, newer than this tavrel's"))
        << newer.error().text.toStdString();
}

// A query opens the store only to read: an older store is not upgraded under its stations, and
// on the line a supervisor's account that may only read is enough.
TEST_P(Stores, QueriesWriteNothing) {
    const auto reading = [&](const records::StoreUrl& url) {
        return Postgres() ? bool(records::PostgresStore::Open(url, records::kReadOnly))
                          : bool(records::SqliteStore::Open(url.path, records::kReadOnly));
    };
    ASSERT_TRUE(Open(1));
    EXPECT_FALSE(reading(m_url)) << "an older store is refused, not upgraded";
    ASSERT_TRUE(Open(1)) << "and it is still of version 1";
    ASSERT_TRUE(Open());
    EXPECT_TRUE(reading(m_url));
    if (Postgres()) {
        const QString database = m_url.shown.section(QLatin1Char('/'), -1);
        Sql("CREATE ROLE reader" + database.toUtf8() +
            " LOGIN PASSWORD 'line-secret-7'; GRANT SELECT ON records, tavrel_schema TO reader" +
            database.toUtf8());
        const auto url = records::ParseStoreUrl(s_server->Url(database).replace(
            QLatin1String("tavrel@"), QStringLiteral("reader%1@").arg(database)));
        auto store = records::PostgresStore::Open(*url, records::kReadOnly);
        ASSERT_TRUE(store) << store.error().text.toStdString();
        EXPECT_TRUE((*store)->Fetch({}));
    }
}

// A job's limit: the last place goes once; a board that never took the image gives its place
// back; one never settled keeps it.
TEST_P(Stores, CountAJobsBoardsToItsLimit) {
    auto store = Open();
    ASSERT_TRUE(store);
    const auto take = [&](const QString& claim, const QString& station = QStringLiteral("s1")) {
        const auto taken = (*store)->TakeBoard({claim, QStringLiteral("job-1"), station}, 2);
        EXPECT_TRUE(taken) << taken.error().text.toStdString();
        return taken && *taken;
    };
    EXPECT_TRUE(take("a"));
    EXPECT_TRUE(take("b", "s2"));
    EXPECT_FALSE(take("c")) << "the limit is 2";
    EXPECT_TRUE((*store)->TakeBoard({"x", "job-2", "s1"}, 2).has_value()) << "each job its own";
    ASSERT_TRUE((*store)->SettleBoard("a", false));
    EXPECT_TRUE(take("c"));
    ASSERT_TRUE((*store)->SettleBoard("c", true));
    EXPECT_FALSE(take("d")) << "b was never settled: its place stays taken";
}

// A counter's numbers: each issued once, also to two programs taking them at once; the range
// spent issues nothing; what became of them adds up to the range.
TEST_P(Stores, IssueEachNumberOnceAndAccountForIt) {
    auto store = Open();
    ASSERT_TRUE(store);
    ASSERT_TRUE((*store)->DefineCounter("sn", 1, 5));
    EXPECT_TRUE((*store)->DefineCounter("sn", 1, 5)) << "found again";
    EXPECT_FALSE((*store)->DefineCounter("sn", 1, 6)) << "another range";
    QList<qint64> issued;
    for (int i = 0; i < 6; ++i) {
        const auto number = (*store)->IssueSerial("sn", "s1", QStringLiteral("board%1").arg(i));
        ASSERT_TRUE(number) << number.error().text.toStdString();
        issued << number->value_or(-1);
    }
    EXPECT_EQ(issued, (QList<qint64>{1, 2, 3, 4, 5, -1}));
    ASSERT_TRUE((*store)->SettleSerial("sn", 1, records::SerialState::Used));
    ASSERT_TRUE((*store)->SettleSerial("sn", 2, records::SerialState::Spoiled));
    ASSERT_TRUE((*store)->SettleSerial("sn", 3, records::SerialState::Returned));
    ASSERT_TRUE((*store)->SettleSerial("sn", 1, records::SerialState::Returned));
    const auto account = (*store)->Account("sn");
    ASSERT_TRUE(account) << account.error().text.toStdString();
    EXPECT_EQ((std::array{account->used, account->spoiled, account->returned, account->inFlight,
                          account->leased, account->free}),
              (std::array<qint64, 6>{1, 1, 1, 2, 0, 0}))
        << "a number settled stays as it was settled";

    // A station's lease: several numbers in one transaction, as many as the range has left.
    ASSERT_TRUE((*store)->DefineCounter("lease", 1, 10));
    const auto first = (*store)->IssueSerials("lease", "s1", {}, 4, true);
    const auto rest = (*store)->IssueSerials("lease", "s1", {}, 20, true);
    ASSERT_TRUE(first && rest);
    EXPECT_EQ(first->values, (QList<qint64>{1, 2, 3, 4}));
    EXPECT_EQ(first->left, 6);
    EXPECT_EQ(rest->values, (QList<qint64>{5, 6, 7, 8, 9, 10}));
    EXPECT_EQ(rest->left, 0);
    ASSERT_TRUE((*store)->SettleSerial("lease", 2, records::SerialState::Used));
    const auto leased = (*store)->Account("lease");
    ASSERT_TRUE(leased);
    EXPECT_EQ((std::array{leased->used, leased->leased, leased->free}),
              (std::array<qint64, 3>{1, 9, 0}));

    ASSERT_TRUE((*store)->DefineCounter("many", 1000, 1199));
    QList<qint64> taken[2];
    std::vector<std::thread> programs;
    for (QList<qint64>& mine : taken) {
        auto own = Open(); // a connection of its own, as another station has
        ASSERT_TRUE(own);
        programs.emplace_back([&mine, own = std::move(*own)] {
            for (int i = 0; i < 100; ++i) {
                const auto number = own->IssueSerial("many", "s", "b");
                mine << (number && *number ? **number : -1);
            }
        });
    }
    for (std::thread& program : programs) {
        program.join();
    }
    const QList<qint64> all = taken[0] + taken[1];
    EXPECT_EQ(QSet<qint64>(all.begin(), all.end()).size(), 200) << "no number twice, none lost";
    EXPECT_FALSE(all.contains(-1));
}

INSTANTIATE_TEST_SUITE_P(Both, Stores, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Postgres" : "Sqlite"; });

// A full disk (a file size limit fails a write as one does): the record is not there at all,
// the store stays whole, and takes the next record once there is room.
TEST(SqliteStore, FullDiskLeavesNothingHalfWritten) {
    TempFiles files;
    auto store = records::SqliteStore::Open(files.Path("r.sqlite"));
    ASSERT_TRUE(store);
    ASSERT_TRUE((*store)->Add(Attempt()));
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    small.rlim_cur = 4096;
    ::setrlimit(RLIMIT_FSIZE, &small);
    records::StoreDone cut;
    for (int i = 0; i < 20 && cut; ++i) {
        cut = (*store)->Add(Attempt(QStringLiteral("full-%1").arg(i)));
    }
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);
    ASSERT_FALSE(cut);
    EXPECT_TRUE(cut.error().text.contains("File too large") ||
                cut.error().text.contains("disk is full"))
        << cut.error().text.toStdString();
    ASSERT_TRUE((*store)->Add(Attempt(QStringLiteral("after"))));
    store->reset();
    auto again = records::SqliteStore::Open(files.Path("r.sqlite"));
    ASSERT_TRUE(again);
    const records::Records all = (*again)->Fetch({});
    ASSERT_TRUE(all);
    EXPECT_EQ(all->last().value("usb_serial").toString(), "after");
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(files.Path("r.sqlite").toUtf8().constData(), &db), SQLITE_OK);
    sqlite3_stmt* check = nullptr;
    sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &check, nullptr);
    ASSERT_EQ(sqlite3_step(check), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(check, 0)), "ok");
    sqlite3_finalize(check);
    sqlite3_close(db);
}

// What the station is told at start: a server that refused it is the operator's to mend; one
// that is not there is the network's, and the station goes on.
TEST(PostgresStore, RefusalsAndAbsenceAreTold) {
    if (!PostgresServer::Available()) {
        GTEST_SKIP() << "no PostgreSQL server on this machine";
    }
    PostgresServer server;
    struct Case {
        QString url;
        QByteArray password;
        StoreErrorCode code;
        QString told;
    };
    for (const Case& c : {
             Case{server.Url(), "wrong", StoreErrorCode::Refused, "password authentication"},
             Case{server.Url("nosuch"), PostgresServer::kPassword, StoreErrorCode::Refused,
                  "does not exist"},
             Case{QStringLiteral("postgresql://tavrel@127.0.0.1:1/postgres"),
                  PostgresServer::kPassword, StoreErrorCode::Unreachable,
                  "line server unreachable"},
         }) {
        qputenv("PGPASSWORD", c.password);
        const auto store = records::PostgresStore::Open(*records::ParseStoreUrl(c.url));
        qputenv("PGPASSWORD", PostgresServer::kPassword);
        ASSERT_FALSE(store) << c.url.toStdString();
        EXPECT_EQ(store.error().code, c.code) << store.error().text.toStdString();
        EXPECT_TRUE(store.error().text.contains(c.told)) << store.error().text.toStdString();
        EXPECT_FALSE(store.error().text.contains(QLatin1String(c.password)) &&
                     c.password != "wrong")
            << "the password is never told";
    }
}

// What the forwarder meets on the line: a record the server refuses (a time it cannot read) and
// one with a character its text cannot hold go with a good one; then the server stops answering
// mid-session. The good records arrive, the refused one stays on the station and is told, and
// the station's end is not held up by the silent server.
TEST(Forwarder, NeitherARefusedRecordNorASilentServerHoldsUpTheStation) {
    if (!PostgresServer::Available()) {
        GTEST_SKIP() << "no PostgreSQL server on this machine";
    }
    PostgresServer server;
    TempFiles files;
    const QString local = files.Path("station.sqlite");
    QJsonObject refused = Attempt(QStringLiteral("refused"));
    refused.insert(QStringLiteral("time"), QStringLiteral("yesterday at noon"));
    QJsonObject withNul = Attempt(QStringLiteral("nul"));
    withNul.insert(QStringLiteral("reason"), QStringLiteral("device said a") + QChar(0) + "b");
    {
        auto store = records::SqliteStore::Open(local);
        ASSERT_TRUE(store);
        for (const QJsonObject& record : {Attempt(QStringLiteral("first")), refused, withNul}) {
            ASSERT_TRUE((*store)->Add(record));
        }
    }
    auto recorder =
        records::Recorder::Open(*records::ParseStoreUrl(server.Url()), QStringLiteral("s1"), local);
    ASSERT_TRUE(recorder) << recorder.error().text.toStdString();
    EXPECT_TRUE((*recorder)->Drain(20000)) << "a refused record holds up none behind it";
    EXPECT_EQ(server.Query("SELECT usb_serial FROM records ORDER BY seq"),
              (QList<QByteArray>{"first", "nul"}));
    EXPECT_TRUE((*recorder)->StatusText().contains("1 records the line server refused are kept "
                                                   "here only"))
        << (*recorder)->StatusText().toStdString();

    server.Pause();
    ASSERT_TRUE((*recorder)->Add(Attempt(QStringLiteral("while silent"))));
    QTest::qWait(500); // the forwarder has sent it and waits for an answer
    QElapsedTimer clock;
    clock.start();
    recorder->reset();
    server.Resume();
    EXPECT_LT(clock.elapsed(), (records::PostgresStore::kAnswerSeconds + 5) * 1000)
        << "a silent server holds up the station's end only so long";
}

} // namespace

// The account store behaves the same on SQLite and on a shared PostgreSQL server.
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

#include <array>
#include <ctime>
#include <barrier>
#include <memory>
#include <thread>

#include "clusterservices.h"
#include "lobbystore.h"
#include "passwordhash.h"

namespace {
using R = LobbyStore::Result;
const QString kPassword = QStringLiteral("secret1");
const passwordhash::Params kCheap{8, 1, 1};
} // namespace

class TestStoreBackends : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void accounts_data() { backends(); }
    void accounts();
    void accessCounts_data() { backends(); }
    void accessCounts();
    void sharedByNodes_data() { backends(); }
    void sharedByNodes();
    void schemaVersion_data() { backends(); }
    void schemaVersion();
    void operatorTables_data() { backends(); }
    void operatorTables();
    void migratesFileWithoutVersion();
    void badLocations_data();
    void badLocations();
    void migratesLookAlikes_data() { backends(); }
    void migratesLookAlikes();
    void registrationRace_data();
    void registrationRace();
    void serverRestarted_data();
    void serverRestarted();

private:
    void backends();
    // A new, empty database of the row's backend.
    QString freshDatabase();
    void inspect(const QString &location, const QString &sql, const std::function<void(QSqlQuery &)> &check);

    PostgresService m_pg;
    QTemporaryDir m_dir;
    int m_serial = 0;
};

void TestStoreBackends::initTestCase()
{
    QString error;
    QVERIFY2(m_pg.start(&error), qPrintable(error));
}

void TestStoreBackends::backends()
{
    QTest::addColumn<bool>("postgres");
    QTest::newRow("sqlite") << false;
    QTest::newRow("postgresql") << true;
}

QString TestStoreBackends::freshDatabase()
{
    QFETCH(bool, postgres);
    const QString name = QStringLiteral("db%1").arg(++m_serial);
    if (!postgres)
        return m_dir.filePath(name + QStringLiteral(".sqlite"));
    QString error;
    if (!m_pg.createDatabase(name, &error))
        qFatal("%s", qPrintable(error));
    return m_pg.url(name);
}

void TestStoreBackends::inspect(const QString &location, const QString &sql,
                                const std::function<void(QSqlQuery &)> &check)
{
    {
        QSqlDatabase db;
        if (LobbyStore::isServerUrl(location)) {
            const QUrl url(location);
            db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), QStringLiteral("inspect"));
            db.setHostName(url.host());
            db.setPort(url.port());
            db.setUserName(url.userName());
            db.setDatabaseName(url.path().mid(1));
        } else {
            db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("inspect"));
            db.setDatabaseName(location);
        }
        QVERIFY(db.open());
        QSqlQuery q(db);
        QVERIFY2(q.exec(sql), qPrintable(sql));
        check(q);
        q = QSqlQuery();
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("inspect"));
}

void TestStoreBackends::accounts()
{
    const QString location = freshDatabase();
    LobbyStore store;
    QString error;
    QVERIFY2(store.open(location, &error), qPrintable(error));
    store.setHashParams(kCheap);
    const QString user = QStringLiteral("太郎_1");
    QCOMPARE(store.createUser(user, kPassword, QStringLiteral("t@x.jp"), QStringLiteral("よろしく 'x'")), R::Ok);
    QCOMPARE(store.createUser(user, QStringLiteral("other12"), QStringLiteral("t@x.jp"), QString()), R::Exists);
    // A look-alike of a stored name is the same account.
    QCOMPARE(store.createUser(QStringLiteral("ＪＩＲＯ"), kPassword, QStringLiteral("j@x.jp"), QString()), R::Ok);
    QCOMPARE(store.createUser(QStringLiteral("jiro"), kPassword, QStringLiteral("j@x.jp"), QString()), R::Exists);
    QCOMPARE(store.checkPassword(user, kPassword), R::Ok);
    QCOMPARE(store.checkPassword(user, QStringLiteral("Secret1")), R::WrongPassword);
    QCOMPARE(store.checkPassword(QStringLiteral("jiro'--"), kPassword), R::Missing);
    QCOMPARE(store.comment(user), QStringLiteral("よろしく 'x'"));
    QCOMPARE(store.comment(QStringLiteral("ＪＩＲＯ")), QString(""));
    QCOMPARE(store.comment(QStringLiteral("saburo")), std::nullopt);
    QCOMPARE(store.updateUser(QStringLiteral("ＪＩＲＯ"), QStringLiteral("newpass"), QStringLiteral("j@y.jp"),
                              QStringLiteral("new")),
             R::Ok);
    QCOMPARE(store.checkPassword(QStringLiteral("ＪＩＲＯ"), QStringLiteral("newpass")), R::Ok);
    QCOMPARE(store.checkPassword(QStringLiteral("ＪＩＲＯ"), kPassword), R::WrongPassword);
    QCOMPARE(store.updateUser(QStringLiteral("saburo"), kPassword, QString(), QString()), R::Missing);
    // An old PBKDF2 row signs in and is stored again as Argon2id.
    QCOMPARE(store.addUser(QStringLiteral("old"), passwordhash::pbkdf2(kPassword, 10), QStringLiteral("o@x.jp"), QString()),
             R::Ok);
    QCOMPARE(store.checkPassword(QStringLiteral("old"), kPassword), R::Ok);
    store.close();

    inspect(location, QStringLiteral("SELECT name, hash FROM users ORDER BY created, name"), [&](QSqlQuery &q) {
        int rows = 0;
        while (q.next()) {
            ++rows;
            const QByteArray hash = q.value(1).toByteArray();
            QVERIFY2(hash.startsWith("$argon2id$"), hash.constData());
            QVERIFY(!hash.contains("secret1") && !hash.contains("newpass"));
        }
        QCOMPARE(rows, 3);
    });
}

void TestStoreBackends::accessCounts()
{
    LobbyStore store;
    QString error;
    QVERIFY2(store.open(freshDatabase(), &error), qPrintable(error));
    const QDateTime t0(QDate(2024, 12, 31), QTime(23, 59, 59));
    for (const int secs : {0, 1, 2, -5 * 86400, -6 * 86400, -22 * 3600, -23 * 3600})
        QVERIFY2(store.countAccess(t0.addSecs(secs)), qPrintable(store.lastError()));
    const QDateTime now(QDate(2025, 1, 1), QTime(0, 30));
    QList<int> hours(24, 0);
    hours[0] = 2;
    hours[1] = 1;
    hours[23] = 1;
    QCOMPARE(store.hourCounts(now), hours);
    QCOMPARE(store.dayCounts(now), QList<int>({2, 3, 0, 0, 0, 0, 1}));
    QVERIFY(store.countAccess(now.addYears(5)));
    QCOMPARE(store.dayCounts(now), QList<int>(7, 0));

    // Where midnight is not on an hour of UTC (UTC+5:45), a minute before it and five
    // after are two days.
    const QByteArray zone = qgetenv("TZ");
    const auto restore = qScopeGuard([&] {
        zone.isNull() ? qunsetenv("TZ") : qputenv("TZ", zone);
        tzset();
    });
    qputenv("TZ", "XYZ-5:45");
    tzset();
    const QDateTime midnight(QDate(2030, 6, 1), QTime(0, 0));
    QVERIFY(store.countAccess(midnight.addSecs(-60)));
    QVERIFY(store.countAccess(midnight.addSecs(300)));
    QCOMPARE(store.dayCounts(midnight.addSecs(600)).mid(0, 3), QList<int>({1, 1, 0}));
}

void TestStoreBackends::sharedByNodes()
{
    // Two servers on one database: what one registers the other signs in, and
    // the charts count the accesses of both.
    const QString location = freshDatabase();
    LobbyStore a, b;
    QString error;
    QVERIFY2(a.open(location, &error), qPrintable(error));
    QVERIFY2(b.open(location, &error), qPrintable(error));
    a.setHashParams(kCheap);
    QCOMPARE(a.createUser(QStringLiteral("hanako"), kPassword, QStringLiteral("h@x.jp"), QString()), R::Ok);
    QCOMPARE(b.createUser(QStringLiteral("hanako"), kPassword, QStringLiteral("h@x.jp"), QString()), R::Exists);
    // A statement that failed at its first run, inside the failed transaction, serves
    // the next request.
    const passwordhash::Stored stored = passwordhash::hash(kPassword, kCheap);
    QCOMPARE(b.addUser(QStringLiteral("HANAKO"), stored, QStringLiteral("h@x.jp"), QString()), R::Exists);
    QCOMPARE(b.addUser(QStringLiteral("natsuko"), stored, QStringLiteral("n@x.jp"), QString()), R::Ok);
    QCOMPARE(a.checkPassword(QStringLiteral("natsuko"), kPassword), R::Ok);
    QCOMPARE(b.checkPassword(QStringLiteral("hanako"), kPassword), R::Ok);
    const QDateTime now(QDate(2025, 3, 3), QTime(10, 15));
    for (int i = 0; i < 3; ++i) {
        QVERIFY(a.countAccess(now));
        QVERIFY(b.countAccess(now.addSecs(60)));
    }
    QCOMPARE(a.hourCounts(now).first(), 6);
    QCOMPARE(b.dayCounts(now).first(), 6);
}

void TestStoreBackends::schemaVersion()
{
    const QString location = freshDatabase();
    QString error;
    {
        LobbyStore store;
        QVERIFY2(store.open(location, &error), qPrintable(error));
        QCOMPARE(store.schemaVersion(), LobbyStore::kSchemaVersion);
        store.setHashParams(kCheap);
        QCOMPARE(store.createUser(QStringLiteral("keep"), kPassword, QStringLiteral("k@x.jp"), QString()), R::Ok);
    }
    {
        // Opening again migrates nothing and loses nothing.
        LobbyStore store;
        QVERIFY2(store.open(location, &error), qPrintable(error));
        QCOMPARE(store.checkPassword(QStringLiteral("keep"), kPassword), R::Ok);
    }
    inspect(location, QStringLiteral("SELECT count(*) FROM schema_version"),
            [](QSqlQuery &q) { QVERIFY(q.next()); QCOMPARE(q.value(0).toInt(), 1); });
    // A database written by a newer server is left alone.
    inspect(location, QStringLiteral("UPDATE schema_version SET version = version + 1"), [](QSqlQuery &) {});
    LobbyStore store;
    QVERIFY(!store.open(location, &error));
    QVERIFY2(error.contains(QLatin1String("newer")), qPrintable(error));
}

void TestStoreBackends::operatorTables()
{
    const QString location = freshDatabase();
    QString error;
    LobbyStore store;
    QVERIFY2(store.open(location, &error), qPrintable(error));
    store.setHashParams(kCheap);
    for (const char *name : {"Taro", "jiro", "saburo"})
        QCOMPARE(store.createUser(QString::fromLatin1(name), kPassword, QStringLiteral("%1@x.jp").arg(QLatin1String(name)),
                                  QString()),
                 R::Ok);
    // Accounts: found by look-alike ID, searched by ID or e-mail address with LIKE's
    // own characters taken literally, disabled, seen, deleted.
    QCOMPARE(store.account(QStringLiteral("TARO"))->name, QStringLiteral("Taro"));
    QVERIFY(!store.account(QStringLiteral("nobody")));
    const auto names = [&](const QString &pattern) {
        QStringList out;
        for (const auto &a : store.accounts(pattern, 10))
            out << a.name;
        return out;
    };
    QCOMPARE(names(QStringLiteral("ro")), (QStringList{QStringLiteral("Taro"), QStringLiteral("jiro"), QStringLiteral("saburo")}));
    QCOMPARE(names(QStringLiteral("TARO@")), QStringList{QStringLiteral("Taro")});
    QCOMPARE(names(QStringLiteral("%")), QStringList());
    QCOMPARE(names(QStringLiteral("_")), QStringList());
    QCOMPARE(store.setDisabled(QStringLiteral("jiro"), true), R::Ok);
    QCOMPARE(store.setDisabled(QStringLiteral("nobody"), true), R::Missing);
    QVERIFY(store.touchLastSeen(QStringLiteral("jiro"), 1234));
    const auto jiro = store.account(QStringLiteral("jiro"));
    QVERIFY(jiro->disabled);
    QCOMPARE(store.disabled(QStringLiteral("jiro")), std::optional<bool>(true));
    QCOMPARE(store.disabled(QStringLiteral("Taro")), std::optional<bool>(false));
    QCOMPARE(store.disabled(QStringLiteral("nobody")), std::optional<bool>());
    QCOMPARE(jiro->lastSeen, 1234);
    QVERIFY(jiro->created > 0);
    QCOMPARE(store.account(QStringLiteral("Taro"))->lastSeen, 0);
    // A sign-in keeps the last one and counts an access together.
    const QDateTime signIn = QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC);
    const int before = store.hourCounts(signIn).value(0);
    QVERIFY2(store.recordSignIn(QStringLiteral("Taro"), signIn), qPrintable(store.lastError()));
    QCOMPARE(store.account(QStringLiteral("Taro"))->lastSeen, signIn.toSecsSinceEpoch());
    QCOMPARE(store.hourCounts(signIn).value(0), before + 1);
    QCOMPARE(store.deleteAccount(QStringLiteral("saburo")), R::Ok);
    QCOMPARE(store.checkPassword(QStringLiteral("saburo"), kPassword), R::Missing);

    // Sanctions: in force until they expire or are lifted.
    const auto sanction = [](const char *kind, const char *scope, const char *target, qint64 expires) {
        LobbyStore::Sanction s;
        s.kind = QLatin1String(kind);
        s.scope = QLatin1String(scope);
        s.target = QLatin1String(target);
        s.actor = QStringLiteral("op");
        s.created = 100;
        s.expires = expires;
        return s;
    };
    QVERIFY(store.addSanction(sanction("ban", "account", "taro", 0)));
    QVERIFY(store.addSanction(sanction("ban", "address", "10.0.0.0/8", 200)));
    QVERIFY(store.addSanction(sanction("mute", "account", "jiro", 300)));
    QCOMPARE(store.activeSanctions(150)->size(), 3);
    QCOMPARE(store.activeSanctions(250)->size(), 2);
    QCOMPARE(store.activeSanctions(150, QStringLiteral("ban"))->size(), 2);
    QCOMPARE(store.activeSanctions(150, QStringLiteral("ban"), QStringLiteral("address"))->first().target,
             QStringLiteral("10.0.0.0/8"));
    // What a sign-in checks: the bans alone, in order, until they expire.
    const auto bans = [&](qint64 now) {
        QStringList out;
        const auto found = store.activeBans(now);
        for (const auto &b : *found)
            out << b.scope + QLatin1Char(' ') + b.target;
        return out;
    };
    QCOMPARE(bans(150), (QStringList{QStringLiteral("account taro"), QStringLiteral("address 10.0.0.0/8")}));
    QCOMPARE(bans(250), QStringList{QStringLiteral("account taro")});
    QCOMPARE(store.liftSanctions(QStringLiteral("ban"), QStringLiteral("account"), QStringLiteral("taro"), 150), 1);
    QCOMPARE(store.liftSanctions(QStringLiteral("ban"), QStringLiteral("account"), QStringLiteral("taro"), 150), 0);
    // An expired one is not lifted again.
    QCOMPARE(store.liftSanctions(QStringLiteral("mute"), QStringLiteral("account"), QStringLiteral("jiro"), 400), 0);
    QCOMPARE(store.activeSanctions(150)->size(), 2);

    // The audit trail, newest first, by target.
    QVERIFY(store.addAudit({10, QStringLiteral("op"), QStringLiteral("ban"), QStringLiteral("taro"), QStringLiteral("spam"), 0}));
    QVERIFY(store.addAudit({20, QStringLiteral("server"), QStringLiteral("mute"), QStringLiteral("jiro"), QStringLiteral("flood"), 80}));
    const auto all = store.audit(10);
    QCOMPARE(all->size(), 2);
    QCOMPARE(all->first().actor, QStringLiteral("server"));
    QCOMPARE(all->first().expires, 80);
    QCOMPARE(all->last().expires, 0);
    QCOMPARE(store.audit(1)->size(), 1);
    QCOMPARE(store.audit(10, QStringLiteral("taro"))->first().reason, QStringLiteral("spam"));
    QCOMPARE(store.errorCount(), 0u);
}

void TestStoreBackends::migratesFileWithoutVersion()
{
    // A file from before the version table: its accounts stay and it gets a version.
    const QString path = m_dir.filePath(QStringLiteral("old.sqlite"));
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("old"));
        db.setDatabaseName(path);
        QVERIFY(db.open());
        QSqlQuery q(db);
        QVERIFY(q.exec(QStringLiteral("CREATE TABLE users (name TEXT PRIMARY KEY NOT NULL, salt BLOB NOT NULL,"
                                      " key BLOB NOT NULL, iterations INTEGER NOT NULL, email TEXT NOT NULL,"
                                      " comment TEXT NOT NULL, created INTEGER NOT NULL)")));
        QVERIFY(q.exec(QStringLiteral("INSERT INTO users VALUES ('old', x'00', x'00', 1, 'o@x.jp', 'hi', 0)")));
        q = QSqlQuery();
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("old"));
    LobbyStore store;
    QString error;
    QVERIFY2(store.open(path, &error), qPrintable(error));
    QCOMPARE(store.schemaVersion(), LobbyStore::kSchemaVersion);
    QCOMPARE(store.comment(QStringLiteral("old")), QStringLiteral("hi"));
    QVERIFY(store.countAccess(QDateTime::currentDateTime()));
}

void TestStoreBackends::badLocations_data()
{
    QTest::addColumn<QString>("location");
    QTest::addColumn<QString>("mentions");
    const QString port = QString::number(freeLoopbackPort());
    QTest::newRow("no database") << QStringLiteral("postgresql://u:pw@127.0.0.1:%1/").arg(port) << QStringLiteral("dbname");
    QTest::newRow("no host") << QStringLiteral("postgresql:///x") << QStringLiteral("dbname");
    QTest::newRow("nothing listening")
        << QStringLiteral("postgresql://u:hidden@127.0.0.1:%1/x").arg(port) << QStringLiteral("127.0.0.1");
    QTest::newRow("no such database") << QString() << QStringLiteral("missing");
}

void TestStoreBackends::badLocations()
{
    QFETCH(QString, location);
    QFETCH(QString, mentions);
    if (location.isEmpty())
        location = m_pg.url(QStringLiteral("missing"));
    LobbyStore store;
    QString error;
    QVERIFY(!store.open(location, &error));
    QVERIFY2(error.contains(mentions), qPrintable(error));
    // The password never reaches a log.
    QVERIFY2(!error.contains(QLatin1String("hidden")), qPrintable(error));
}

void TestStoreBackends::migratesLookAlikes()
{
    // A database of the previous schema in which look-alikes got in (through the
    // race below, or from before they were compared): all of them keep their
    // accounts, the log names them, and none of their look-alikes gets in again.
    QFETCH(bool, postgres);
    const QString location = freshDatabase();
    const QString blob = postgres ? QStringLiteral("BYTEA") : QStringLiteral("BLOB");
    const QStringList setup = {
        QStringLiteral("CREATE TABLE users (name TEXT PRIMARY KEY NOT NULL, salt %1 NOT NULL, key %1 NOT NULL,"
                       " iterations INTEGER NOT NULL, email TEXT NOT NULL, comment TEXT NOT NULL,"
                       " created BIGINT NOT NULL, hash %1 NOT NULL DEFAULT '', folded TEXT)")
            .arg(blob),
        QStringLiteral("CREATE INDEX users_folded ON users (folded)"),
        QStringLiteral("CREATE TABLE access_hours (hour BIGINT PRIMARY KEY, count BIGINT NOT NULL)"),
        QStringLiteral("CREATE TABLE access_days (day BIGINT PRIMARY KEY, count BIGINT NOT NULL)"),
        QStringLiteral("CREATE TABLE schema_version (version INTEGER NOT NULL)"),
        QStringLiteral("INSERT INTO schema_version VALUES (2)"),
    };
    for (const QString &sql : setup)
        inspect(location, sql, [](QSqlQuery &) {});
    const passwordhash::Stored stored = passwordhash::hash(kPassword, kCheap);
    // name, created: the oldest of a group keeps the ID reserved.
    const QList<std::pair<QString, int>> rows = {{QStringLiteral("Alice"), 3},
                                                 {QStringLiteral("alice"), 1},
                                                 {QStringLiteral("\u0430lice"), 2},
                                                 {QStringLiteral("bob"), 4}};
    for (const auto &[name, created] : rows) {
        inspect(location,
                QStringLiteral("INSERT INTO users VALUES ('%1', '', '', 0, 'a@x.jp', '', %2, '%3', '%4')")
                    .arg(name)
                    .arg(created)
                    .arg(QString::fromLatin1(stored.encoded), LobbyStore::foldName(name)),
                [](QSqlQuery &) {});
    }
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression(QStringLiteral("look-alike user IDs: \u0430lice is like alice")));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("look-alike user IDs: Alice is like alice")));
    LobbyStore store;
    QString error;
    QVERIFY2(store.open(location, &error), qPrintable(error));
    store.setHashParams(kCheap);
    QCOMPARE(store.schemaVersion(), LobbyStore::kSchemaVersion);
    for (const auto &row : rows)
        QCOMPARE(store.checkPassword(row.first, kPassword), R::Ok);
    for (const char *taken : {"ALICE", "\u0391lice", "b\u043Eb"})
        QCOMPARE(store.createUser(QString::fromUtf8(taken), kPassword, QStringLiteral("a@x.jp"), QString()), R::Exists);
    QCOMPARE(store.createUser(QStringLiteral("carol"), kPassword, QStringLiteral("c@x.jp"), QString()), R::Ok);
    // The operators' step ran after the look-alike one.
    QCOMPARE(store.setDisabled(QStringLiteral("bob"), true), R::Ok);
    QVERIFY(store.account(QStringLiteral("bob"))->disabled);
    store.close();
    inspect(location, QStringLiteral("SELECT count(*) FROM users"),
            [](QSqlQuery &q) { QVERIFY(q.next()); QCOMPARE(q.value(0).toInt(), 5); });
    // Opening again finds nothing to migrate and says nothing.
    QTest::failOnWarning(QRegularExpression(QStringLiteral("look-alike")));
    QVERIFY2(store.open(location, &error), qPrintable(error));
}

void TestStoreBackends::registrationRace_data()
{
    QTest::addColumn<bool>("postgres");
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second");
    for (const bool postgres : {false, true}) {
        const char *backend = postgres ? "postgresql" : "sqlite";
        QTest::addRow("%s, same name", backend) << postgres << QStringLiteral("alice") << QStringLiteral("alice");
        QTest::addRow("%s, case", backend) << postgres << QStringLiteral("Alice") << QStringLiteral("alice");
        QTest::addRow("%s, cyrillic", backend) << postgres << QStringLiteral("alice") << QStringLiteral("\u0430lice");
    }
}

void TestStoreBackends::registrationRace()
{
    // Two nodes register one ID, or two look-alikes, at the same instant: one wins,
    // the other is told the ID exists; never both, never a database error.
    QFETCH(QString, first);
    QFETCH(QString, second);
    constexpr int kRounds = 30;
    const QString location = freshDatabase();
    {
        LobbyStore schema;
        QString error;
        QVERIFY2(schema.open(location, &error), qPrintable(error));
    }
    const passwordhash::Stored stored = passwordhash::hash(kPassword, kCheap);
    std::barrier sync(2);
    std::array<std::array<R, 2>, kRounds> results{};
    std::array<QString, 2> errors;
    const auto node = [&](int i, const QString &name) {
        LobbyStore store; // its connection belongs to this thread
        if (!store.open(location, &errors[i])) {
            sync.arrive_and_drop();
            return;
        }
        for (int round = 0; round < kRounds; ++round) {
            sync.arrive_and_wait();
            results[round][i] = store.addUser(name + QString::number(round), stored, QStringLiteral("a@x.jp"), QString());
            if (results[round][i] == R::Failed)
                errors[i] = store.lastError();
        }
    };
    std::thread a(node, 0, first), b(node, 1, second);
    a.join();
    b.join();
    int both = 0, failed = 0;
    for (const auto &r : results) {
        both += r[0] == R::Ok && r[1] == R::Ok;
        failed += r[0] == R::Failed || r[1] == R::Failed;
    }
    QVERIFY2(both == 0 && failed == 0, qPrintable(QStringLiteral("of %1 rounds, both accepted: %2, a database error: %3 (%4)")
                                                      .arg(kRounds)
                                                      .arg(both)
                                                      .arg(failed)
                                                      .arg(errors[0] + errors[1])));
    for (const auto &r : results)
        QVERIFY((r[0] == R::Ok) != (r[1] == R::Ok));
}

void TestStoreBackends::serverRestarted_data()
{
    QTest::addColumn<QString>("request");
    // Whether every request ran before the restart: its statements are kept, prepared
    // on the connection that died.
    QTest::addColumn<bool>("warm");
    for (const bool warm : {false, true}) {
        const char *when = warm ? ", statements kept" : "";
        QTest::addRow("sign-in%s", when) << QStringLiteral("sign-in") << warm;
        QTest::addRow("name look-up%s", when) << QStringLiteral("look-up") << warm;
        QTest::addRow("registration%s", when) << QStringLiteral("registration") << warm;
        QTest::addRow("account update%s", when) << QStringLiteral("update") << warm;
        QTest::addRow("access count%s", when) << QStringLiteral("count") << warm;
        QTest::addRow("operator's account look-up%s", when) << QStringLiteral("account") << warm;
        QTest::addRow("operator's ban%s", when) << QStringLiteral("ban") << warm;
        QTest::addRow("account disabled%s", when) << QStringLiteral("disable") << warm;
    }
}

void TestStoreBackends::serverRestarted()
{
    // A node outlives a database restart: its first request afterwards goes through
    // on a fresh connection, without reopening the store.
    QFETCH(QString, request);
    QFETCH(bool, warm);
    QString error;
    const QString database = QStringLiteral("restarted%1").arg(++m_serial);
    QVERIFY2(m_pg.createDatabase(database, &error), qPrintable(error));
    LobbyStore store;
    QVERIFY2(store.open(m_pg.url(database), &error), qPrintable(error));
    store.setHashParams(kCheap);
    QCOMPARE(store.createUser(QStringLiteral("kept"), kPassword, QStringLiteral("k@x.jp"), QString()), R::Ok);
    int counted = 0;
    if (warm) {
        QCOMPARE(store.createUser(QStringLiteral("warm"), kPassword, QStringLiteral("w@x.jp"), QString()), R::Ok);
        QCOMPARE(store.updateUser(QStringLiteral("warm"), kPassword, QStringLiteral("w@y.jp"), QString()), R::Ok);
        QCOMPARE(store.checkPassword(QStringLiteral("kept"), kPassword), R::Ok);
        QCOMPARE(store.account(QStringLiteral("kept"))->disabled, false);
        QVERIFY(store.addSanction({0, QStringLiteral("ban"), QStringLiteral("account"), QStringLiteral("warm"),
                                   QString(), QStringLiteral("op"), 100, 120}));
        QCOMPARE(store.activeSanctions(110)->size(), 1);
        QCOMPARE(store.setDisabled(QStringLiteral("warm"), true), R::Ok);
        QVERIFY(store.countAccess(QDateTime::currentDateTime()));
        QCOMPARE(store.dayCounts(QDateTime::currentDateTime()).first(), ++counted);
    }
    QVERIFY2(m_pg.restart(&error), qPrintable(error));
    if (request == QLatin1String("sign-in"))
        QCOMPARE(store.checkPassword(QStringLiteral("kept"), kPassword), R::Ok);
    else if (request == QLatin1String("look-up"))
        QCOMPARE(store.nameTaken(QStringLiteral("KEPT")), R::Exists);
    else if (request == QLatin1String("registration"))
        QCOMPARE(store.createUser(QStringLiteral("new"), kPassword, QStringLiteral("n@x.jp"), QString()), R::Ok);
    else if (request == QLatin1String("update"))
        QCOMPARE(store.updateUser(QStringLiteral("kept"), QStringLiteral("newpass"), QStringLiteral("k@y.jp"), QString()),
                 R::Ok);
    else if (request == QLatin1String("account"))
        QCOMPARE(store.account(QStringLiteral("KEPT")).value_or(LobbyStore::Account()).name, QStringLiteral("kept"));
    else if (request == QLatin1String("ban"))
        QVERIFY2(store.addSanction({0, QStringLiteral("ban"), QStringLiteral("account"), QStringLiteral("kept"),
                                    QString(), QStringLiteral("op"), 100, 0}),
                 qPrintable(store.lastError()));
    else if (request == QLatin1String("disable"))
        QCOMPARE(store.setDisabled(QStringLiteral("kept"), true), R::Ok);
    else
        QVERIFY2(store.countAccess(QDateTime::currentDateTime()), qPrintable(store.lastError()));
    // Applied once: the next requests see it.
    QCOMPARE(store.activeSanctions(150)->size(), request == QLatin1String("ban") ? 1 : 0);
    QCOMPARE(store.account(QStringLiteral("kept"))->disabled, request == QLatin1String("disable"));
    QCOMPARE(store.nameTaken(QStringLiteral("new")), request == QLatin1String("registration") ? R::Exists : R::Missing);
    QCOMPARE(store.checkPassword(QStringLiteral("kept"), request == QLatin1String("update") ? QStringLiteral("newpass") : kPassword),
             R::Ok);
    QVERIFY(store.countAccess(QDateTime::currentDateTime()));
    QCOMPARE(store.dayCounts(QDateTime::currentDateTime()).first(), counted + (request == QLatin1String("count") ? 2 : 1));
}

QTEST_GUILESS_MAIN(TestStoreBackends)
#include "tst_storebackends.moc"

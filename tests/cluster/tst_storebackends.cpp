// The account store behaves the same on SQLite and on a shared PostgreSQL server.
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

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
    QCOMPARE(jiro->lastSeen, 1234);
    QVERIFY(jiro->created > 0);
    QCOMPARE(store.account(QStringLiteral("Taro"))->lastSeen, 0);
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

void TestStoreBackends::serverRestarted()
{
    // A node outlives a database restart: a request may fail while it is down and
    // the one after it is back succeeds, without reopening the store.
    QString error;
    QVERIFY2(m_pg.createDatabase(QStringLiteral("restarted"), &error), qPrintable(error));
    LobbyStore store;
    QVERIFY2(store.open(m_pg.url(QStringLiteral("restarted")), &error), qPrintable(error));
    store.setHashParams(kCheap);
    QCOMPARE(store.createUser(QStringLiteral("kept"), kPassword, QStringLiteral("k@x.jp"), QString()), R::Ok);
    QVERIFY2(m_pg.restart(&error), qPrintable(error));
    const R first = store.checkPassword(QStringLiteral("kept"), kPassword);
    QVERIFY(first == R::Ok || first == R::Failed);
    QCOMPARE(store.checkPassword(QStringLiteral("kept"), kPassword), R::Ok);
    QVERIFY(store.countAccess(QDateTime::currentDateTime()));
}

QTEST_GUILESS_MAIN(TestStoreBackends)
#include "tst_storebackends.moc"

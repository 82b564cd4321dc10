#include "lobbystore.h"

#include "net/protocol/wire.h"
#include "serverlog.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QUrl>
#include <QVariant>

#include <algorithm>
#include <atomic>
#include <functional>
#include <utility>

namespace {

// Keep a few weeks of hours and a few years of days.
constexpr qint64 kKeepHours = 24 * 35;
constexpr qint64 kKeepDays = 366 * 3;

qint64 hourKey(const QDateTime &t) { return t.toSecsSinceEpoch() / 3600; }
qint64 dayKey(const QDateTime &t) { return t.toLocalTime().date().toJulianDay(); }

} // namespace

QString LobbyStore::nextConnectionName()
{
    static std::atomic<int> serial{0};
    return QStringLiteral("qorchat-server-%1").arg(serial++);
}

LobbyStore::LobbyStore() : m_connection(nextConnectionName()) {}

LobbyStore::~LobbyStore() { close(); }

void LobbyStore::close()
{
    m_lastError.clear();
    if (!m_db.isValid())
        return;
    m_db.close();
    m_db = QSqlDatabase();
    QSqlDatabase::removeDatabase(m_connection);
    for (const QString &name : std::exchange(m_stale, {}))
        QSqlDatabase::removeDatabase(name);
}

bool LobbyStore::exec(const QString &sql)
{
    QSqlQuery q(m_db);
    if (!q.exec(sql)) {
        m_lastError = q.lastError().text();
        return false;
    }
    return true;
}

bool LobbyStore::isServerUrl(const QString &location)
{
    return location.startsWith(QLatin1String("postgresql://")) || location.startsWith(QLatin1String("postgres://"));
}

QString LobbyStore::displayName(const QString &location)
{
    if (!isServerUrl(location))
        return location;
    return QUrl(location).toString(QUrl::RemovePassword);
}

bool LobbyStore::connectServer(const QString &location)
{
    const QUrl url(location);
    const QString database = url.path().mid(1);
    if (!url.isValid() || url.host().isEmpty() || database.isEmpty() || database.contains(u'/')) {
        m_lastError = QStringLiteral("expected postgresql://user[:password]@host[:port]/dbname");
        return false;
    }
    if (!QSqlDatabase::isDriverAvailable(QStringLiteral("QPSQL"))) {
        m_lastError = QStringLiteral("Qt's PostgreSQL driver (QPSQL) is not installed");
        return false;
    }
    m_db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), m_connection);
    m_db.setHostName(url.host());
    m_db.setPort(url.port(5432));
    m_db.setUserName(url.userName());
    m_db.setPassword(url.password());
    m_db.setDatabaseName(database);
    m_db.setConnectOptions(QStringLiteral("connect_timeout=5"));
    return true;
}

bool LobbyStore::open(const QString &location, QString *error)
{
    close();
    m_server = isServerUrl(location);
    bool ok = true;
    if (m_server) {
        ok = connectServer(location);
    } else {
        m_db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_connection);
        m_db.setDatabaseName(location);
    }
    ok = ok && m_db.open();
    if (!ok && m_lastError.isEmpty())
        m_lastError = m_db.lastError().text();
    if (ok && !m_server) {
        // A file that is not a database fails at its first statement, so read the
        // schema before anything is written.
        ok = exec(QStringLiteral("SELECT count(*) FROM sqlite_master"));
        ok = ok && exec(QStringLiteral("PRAGMA busy_timeout=2000"));
        if (ok && location != QLatin1String(":memory:"))
            ok = exec(QStringLiteral("PRAGMA journal_mode=WAL")) && exec(QStringLiteral("PRAGMA synchronous=NORMAL"));
    }
    // Notices such as "relation already exists, skipping" are not for the log.
    if (ok && m_server)
        ok = exec(QStringLiteral("SET client_min_messages TO WARNING"));
    ok = ok && migrate();
    if (!ok) {
        *error = QStringLiteral("%1: %2").arg(displayName(location), m_lastError);
        close();
    }
    return ok;
}

// Each step takes the schema one version further; a database records the last
// step it has had. Files from before the version table have the first step's
// tables already, which its IF NOT EXISTS keeps, and may have the second's columns.
bool LobbyStore::migrate()
{
    const QString blob = m_server ? QStringLiteral("BYTEA") : QStringLiteral("BLOB");
    const QString bigint = m_server ? QStringLiteral("BIGINT") : QStringLiteral("INTEGER");
    const auto sql = [this](const QStringList &statements) {
        return [this, statements] {
            for (const QString &s : statements) {
                if (!exec(s))
                    return false;
            }
            return true;
        };
    };
    const QList<std::function<bool()>> steps = {
        sql({QStringLiteral("CREATE TABLE IF NOT EXISTS users ("
                            " name TEXT PRIMARY KEY NOT NULL,"
                            " salt %1 NOT NULL, key %1 NOT NULL, iterations INTEGER NOT NULL,"
                            " email TEXT NOT NULL, comment TEXT NOT NULL,"
                            " created %2 NOT NULL)")
                 .arg(blob, bigint),
             QStringLiteral("CREATE TABLE IF NOT EXISTS access_hours (hour %1 PRIMARY KEY, count %1 NOT NULL)").arg(bigint),
             QStringLiteral("CREATE TABLE IF NOT EXISTS access_days (day %1 PRIMARY KEY, count %1 NOT NULL)").arg(bigint)}),
        [this, blob] { return addHashColumns(blob); },
        [this] { return addOperatorTables(); },
    };
    if (!m_db.transaction()) {
        m_lastError = m_db.lastError().text();
        return false;
    }
    // Nodes starting together would otherwise race to create the same tables.
    bool ok = !m_server || exec(QStringLiteral("SELECT pg_advisory_xact_lock(7305001)"));
    ok = ok && exec(QStringLiteral("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)"));
    int version = 0;
    bool hasRow = false;
    if (ok) {
        QSqlQuery q(m_db);
        ok = q.exec(QStringLiteral("SELECT max(version), count(*) FROM schema_version"));
        if (!ok)
            m_lastError = q.lastError().text();
        else if (q.next()) {
            version = q.value(0).toInt();
            hasRow = q.value(1).toInt() > 0;
        }
    }
    if (ok && version > kSchemaVersion) {
        m_lastError = QStringLiteral("database schema version %1 is newer than this server knows (%2)")
                          .arg(version)
                          .arg(kSchemaVersion);
        ok = false;
    }
    for (int v = version; ok && v < kSchemaVersion; ++v) {
        ok = steps[v]();
    }
    if (ok && version < kSchemaVersion) {
        ok = exec(hasRow ? QStringLiteral("UPDATE schema_version SET version = %1").arg(kSchemaVersion)
                         : QStringLiteral("INSERT INTO schema_version (version) VALUES (%1)").arg(kSchemaVersion));
    }
    if (!ok) {
        m_db.rollback();
        return false;
    }
    if (!m_db.commit()) {
        m_lastError = m_db.lastError().text();
        m_db.rollback();
        return false;
    }
    return true;
}

void LobbyStore::failed(const QSqlError &error)
{
    ++m_errorCount;
    m_lastError = error.text();
    if (!m_server)
        return;
    // A restarted or unreachable database server leaves a dead connection behind;
    // open a new one so that the next request has a chance. A new connection, not
    // the old one reopened: the driver keeps state of the old session.
    QSqlQuery probe(m_db);
    if (m_db.isOpen() && probe.exec(QStringLiteral("SELECT 1")))
        return;
    probe = QSqlQuery();
    // Queries of the caller may still use the old one; it goes at the next chance.
    for (const QString &name : std::exchange(m_stale, {}))
        QSqlDatabase::removeDatabase(name);
    m_stale << m_connection;
    m_connection = nextConnectionName();
    m_db = QSqlDatabase::cloneDatabase(m_db, m_connection);
    if (!m_db.open() || !exec(QStringLiteral("SET client_min_messages TO WARNING")))
        qCWarning(lcServer, "database error: connection lost: %s", qPrintable(m_db.lastError().text()));
    m_lastError = error.text();
}

int LobbyStore::schemaVersion()
{
    QSqlQuery q(m_db);
    if (!q.exec(QStringLiteral("SELECT max(version) FROM schema_version")) || !q.next())
        return 0;
    return q.value(0).toInt();
}

// The Argon2 hash and the folded name (for look-alike IDs).
bool LobbyStore::addHashColumns(const QString &blob)
{
    QStringList columns;
    if (!m_server) {
        QSqlQuery info(m_db);
        if (!info.exec(QStringLiteral("PRAGMA table_info(users)"))) {
            m_lastError = info.lastError().text();
            return false;
        }
        while (info.next())
            columns << info.value(1).toString();
    }
    const QString ifMissing = m_server ? QStringLiteral("IF NOT EXISTS ") : QString();
    if (!columns.contains(QLatin1String("hash")) &&
        !exec(QStringLiteral("ALTER TABLE users ADD COLUMN %1hash %2 NOT NULL DEFAULT ''").arg(ifMissing, blob)))
        return false;
    if (!columns.contains(QLatin1String("folded"))) {
        if (!exec(QStringLiteral("ALTER TABLE users ADD COLUMN %1folded TEXT").arg(ifMissing)))
            return false;
        QSqlQuery names(m_db);
        if (!names.exec(QStringLiteral("SELECT name FROM users WHERE folded IS NULL"))) {
            m_lastError = names.lastError().text();
            return false;
        }
        while (names.next()) {
            QSqlQuery set(m_db);
            set.prepare(QStringLiteral("UPDATE users SET folded = ? WHERE name = ?"));
            set.addBindValue(foldName(names.value(0).toString()));
            set.addBindValue(names.value(0));
            if (!set.exec()) {
                m_lastError = set.lastError().text();
                return false;
            }
        }
    }
    // Not unique: an older database may already hold look-alikes; they keep working.
    return exec(QStringLiteral("CREATE INDEX IF NOT EXISTS users_folded ON users (folded)"));
}

QString LobbyStore::foldName(const QString &user)
{
    return user.normalized(QString::NormalizationForm_KC).toCaseFolded();
}

LobbyStore::Result LobbyStore::nameTaken(const QString &user)
{
    QSqlQuery find(m_db);
    find.prepare(QStringLiteral("SELECT 1 FROM users WHERE name = ? OR folded = ?"));
    find.addBindValue(user);
    find.addBindValue(foldName(user));
    if (!find.exec()) {
        failed(find.lastError());
        return Result::Failed;
    }
    return find.next() ? Result::Exists : Result::Missing;
}

LobbyStore::Result LobbyStore::addUser(const QString &user, const passwordhash::Stored &password, const QString &email,
                                       const QString &comment)
{
    const Result taken = nameTaken(user);
    if (taken != Result::Missing)
        return taken;
    QSqlQuery q(m_db);
    // A null QString binds as NULL; an absent comment is stored as empty text.
    q.prepare(QStringLiteral("INSERT INTO users (name, salt, key, iterations, hash, folded, email, comment, created)"
                             " VALUES (?, ?, ?, ?, ?, ?, coalesce(?, ''), coalesce(?, ''), ?)"));
    q.addBindValue(user);
    q.addBindValue(password.salt.isNull() ? QByteArray("") : password.salt);
    q.addBindValue(password.key.isNull() ? QByteArray("") : password.key);
    q.addBindValue(password.iterations);
    q.addBindValue(password.encoded.isNull() ? QByteArray("") : password.encoded);
    q.addBindValue(foldName(user));
    q.addBindValue(email);
    q.addBindValue(comment);
    q.addBindValue(QDateTime::currentSecsSinceEpoch());
    if (!q.exec()) {
        failed(q.lastError());
        return Result::Failed;
    }
    return Result::Ok;
}

LobbyStore::Result LobbyStore::findPassword(const QString &user, passwordhash::Stored *out)
{
    QSqlQuery q(m_db);
    q.prepare(QStringLiteral("SELECT salt, key, iterations, hash FROM users WHERE name = ?"));
    q.addBindValue(user);
    if (!q.exec()) {
        failed(q.lastError());
        return Result::Failed;
    }
    if (!q.next())
        return Result::Missing;
    out->salt = q.value(0).toByteArray();
    out->key = q.value(1).toByteArray();
    out->iterations = q.value(2).toInt();
    out->encoded = q.value(3).toByteArray();
    return Result::Ok;
}

LobbyStore::Result LobbyStore::setPassword(const QString &user, const passwordhash::Stored &password)
{
    QSqlQuery q(m_db);
    q.prepare(QStringLiteral("UPDATE users SET salt = ?, key = ?, iterations = ?, hash = ? WHERE name = ?"));
    q.addBindValue(password.salt.isNull() ? QByteArray("") : password.salt);
    q.addBindValue(password.key.isNull() ? QByteArray("") : password.key);
    q.addBindValue(password.iterations);
    q.addBindValue(password.encoded.isNull() ? QByteArray("") : password.encoded);
    q.addBindValue(user);
    if (!q.exec()) {
        failed(q.lastError());
        return Result::Failed;
    }
    return q.numRowsAffected() == 1 ? Result::Ok : Result::Missing;
}

LobbyStore::Result LobbyStore::updateAccount(const QString &user, const passwordhash::Stored &password,
                                             const QString &email, const QString &comment)
{
    if (!m_db.transaction()) {
        m_lastError = m_db.lastError().text();
        return Result::Failed;
    }
    Result r = setPassword(user, password);
    if (r == Result::Ok) {
        QSqlQuery q(m_db);
        q.prepare(QStringLiteral("UPDATE users SET email = coalesce(?, ''), comment = coalesce(?, '') WHERE name = ?"));
        q.addBindValue(email);
        q.addBindValue(comment);
        q.addBindValue(user);
        if (!q.exec()) {
            m_lastError = q.lastError().text();
            r = Result::Failed;
        }
    }
    if (r != Result::Ok || !m_db.commit()) {
        if (r == Result::Ok)
            m_lastError = m_db.lastError().text();
        m_db.rollback();
        return r == Result::Ok ? Result::Failed : r;
    }
    return Result::Ok;
}

LobbyStore::Result LobbyStore::createUser(const QString &user, const QString &password, const QString &email,
                                          const QString &comment)
{
    // Look first: hashing is the expensive part.
    const Result taken = nameTaken(user);
    if (taken != Result::Missing)
        return taken;
    const passwordhash::Stored stored = passwordhash::hash(password, m_params);
    if (!stored.isArgon2()) {
        m_lastError = QStringLiteral("password hashing failed");
        return Result::Failed;
    }
    return addUser(user, stored, email, comment);
}

LobbyStore::Result LobbyStore::checkPassword(const QString &user, const QString &password)
{
    passwordhash::Stored stored;
    const Result found = findPassword(user, &stored);
    if (found != Result::Ok)
        return found;
    switch (passwordhash::verify(password, stored)) {
    case passwordhash::Check::Match:
        break;
    case passwordhash::Check::Mismatch:
        return Result::WrongPassword;
    case passwordhash::Check::Invalid:
        m_lastError = QStringLiteral("unreadable password hash of %1").arg(user);
        return Result::Failed;
    }
    if (passwordhash::outdated(stored, m_params)) {
        const passwordhash::Stored fresh = passwordhash::hash(password, m_params);
        if (fresh.isArgon2())
            setPassword(user, fresh);
    }
    return Result::Ok;
}

LobbyStore::Result LobbyStore::updateUser(const QString &user, const QString &password, const QString &email,
                                          const QString &comment)
{
    const passwordhash::Stored stored = passwordhash::hash(password, m_params);
    if (!stored.isArgon2()) {
        m_lastError = QStringLiteral("password hashing failed");
        return Result::Failed;
    }
    return updateAccount(user, stored, email, comment);
}

std::optional<QString> LobbyStore::comment(const QString &user)
{
    QSqlQuery q(m_db);
    q.prepare(QStringLiteral("SELECT comment FROM users WHERE name = ?"));
    q.addBindValue(user);
    if (!q.exec() || !q.next())
        return std::nullopt;
    return q.value(0).toString();
}

bool LobbyStore::countAccess(const QDateTime &when)
{
    const qint64 hour = hourKey(when);
    const qint64 day = dayKey(when);
    if (!m_db.transaction()) {
        failed(m_db.lastError());
        return false;
    }
    QSqlError error;
    const auto bump = [&](const char *table, const char *key, qint64 value, qint64 keep) {
        if (error.isValid())
            return;
        QSqlQuery q(m_db);
        q.prepare(QStringLiteral("INSERT INTO %1 (%2, count) VALUES (?, 1)"
                                 " ON CONFLICT(%2) DO UPDATE SET count = %1.count + 1")
                      .arg(QLatin1String(table), QLatin1String(key)));
        q.addBindValue(value);
        if (!q.exec()) {
            error = q.lastError();
            return;
        }
        QSqlQuery prune(m_db);
        prune.prepare(QStringLiteral("DELETE FROM %1 WHERE %2 < ?").arg(QLatin1String(table), QLatin1String(key)));
        prune.addBindValue(value - keep);
        if (!prune.exec())
            error = prune.lastError();
    };
    bump("access_hours", "hour", hour, kKeepHours);
    bump("access_days", "day", day, kKeepDays);
    if (!error.isValid() && !m_db.commit())
        error = m_db.lastError();
    if (error.isValid()) {
        m_db.rollback();
        failed(error);
        return false;
    }
    return true;
}

QList<int> LobbyStore::counts(const char *table, const char *key, qint64 newest, int n)
{
    QList<int> out(n, 0);
    QSqlQuery q(m_db);
    q.prepare(QStringLiteral("SELECT %2, count FROM %1 WHERE %2 > ? AND %2 <= ?")
                  .arg(QLatin1String(table), QLatin1String(key)));
    q.addBindValue(newest - n);
    q.addBindValue(newest);
    if (!q.exec()) {
        failed(q.lastError());
        return out;
    }
    while (q.next()) {
        const qint64 age = newest - q.value(0).toLongLong();
        // The client reads 16-bit counts; a larger one would come out as 0 there.
        out[age] = int(std::clamp<qint64>(q.value(1).toLongLong(), 0, protocol::limits::kChartCountMax));
    }
    return out;
}

QList<int> LobbyStore::hourCounts(const QDateTime &now) { return counts("access_hours", "hour", hourKey(now), protocol::limits::kDayChartHours); }

QList<int> LobbyStore::dayCounts(const QDateTime &now) { return counts("access_days", "day", dayKey(now), protocol::limits::kWeekChartDays); }

#include "lobbystore.h"

#include "wire/wire.h"
#include "serverlog.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QHash>
#include <QUrl>
#include <QVariant>

#include <unicode/unistr.h>
#include <unicode/uspoof.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <utility>

namespace {

// Keep a few weeks of hours and a few years of days.
constexpr qint64 kKeepHours = 24 * 35;
constexpr qint64 kKeepDays = 366 * 3;

qint64 hourKey(const QDateTime &t) { return t.toSecsSinceEpoch() / 3600; }

// Local midnight, and any change of the UTC offset, falls on a quarter hour of UTC
// in every zone in use today: within one quarter the local day is the same.
constexpr qint64 kDaySlotSecs = 15 * 60;

struct SpoofCheckerClose {
    void operator()(USpoofChecker *checker) const { uspoof_close(checker); }
};

// Configured once; ICU allows concurrent skeletons on a checker that is not changed.
const USpoofChecker *spoofChecker()
{
    static const std::unique_ptr<USpoofChecker, SpoofCheckerClose> checker = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<USpoofChecker, SpoofCheckerClose> c(uspoof_open(&status));
        if (U_FAILURE(status)) {
            qFatal("ICU spoof checker unavailable: %s", u_errorName(status));
        }
        return c;
    }();
    return checker.get();
}

} // namespace

QSqlError LobbyStore::runOnce(QSqlQuery &q, const QString &sql, const QVariantList &values)
{
    q.setForwardOnly(true);
    if (!q.prepare(sql))
        return q.lastError();
    for (const QVariant &v : values)
        q.addBindValue(v);
    return q.exec() ? QSqlError() : q.lastError();
}

QSqlError LobbyStore::run(Queries &queries, const QString &sql, const QVariantList &values, QSqlQuery **out)
{
    auto it = m_statements.find(sql);
    if (it == m_statements.end()) {
        auto q = std::make_unique<QSqlQuery>(m_db);
        // Rows are read once, in order: otherwise each exec sets up (and each next
        // one tears down) a cache of 128 rows of every column.
        q->setForwardOnly(true);
        if (!q->prepare(sql)) {
            QSqlQuery &failed = queries.unprepared.emplace_back(std::move(*q));
            if (out)
                *out = &failed;
            return failed.lastError();
        }
        it = m_statements.emplace(sql, std::move(q)).first;
    }
    QSqlQuery *q = it->second.get();
    queries.used.push_back(q);
    if (out)
        *out = q;
    for (qsizetype i = 0; i < values.size(); ++i)
        q->bindValue(int(i), values[i]);
    return q->exec() ? QSqlError() : q->lastError();
}

QSqlError LobbyStore::transact(Queries &queries, Transaction step)
{
    if (m_server) {
        // PostgreSQL prepares no BEGIN; its driver sends the text as it is.
        const bool ok = step == Transaction::Begin ? m_db.transaction()
            : step == Transaction::Commit          ? m_db.commit()
                                                   : m_db.rollback();
        return ok ? QSqlError() : m_db.lastError();
    }
    // SQLite's driver would parse these anew every time.
    static const QString sql[] = {QStringLiteral("BEGIN"), QStringLiteral("COMMIT"), QStringLiteral("ROLLBACK")};
    QSqlQuery *q = nullptr;
    const QSqlError e = run(queries, sql[int(step)], {}, &q);
    q->finish();
    return e;
}

void LobbyStore::forgetStatements()
{
    for (auto &[sql, q] : std::exchange(m_statements, {}))
        m_staleStatements.push_back(std::move(q));
}


namespace {

QByteArray orEmpty(const QByteArray &bytes) { return bytes.isNull() ? QByteArray("") : bytes; }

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
    forgetStatements();
    if (m_db.isValid()) {
        m_db.close();
        m_db = QSqlDatabase();
        QSqlDatabase::removeDatabase(m_connection);
        for (const QString &name : std::exchange(m_stale, {}))
            QSqlDatabase::removeDatabase(name);
    }
    m_staleStatements.clear();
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
        [this] { return addLookAlikeKeys(); },
        [this, bigint] { return addOperatorTables(bigint); },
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

bool LobbyStore::failed(const QSqlError &error)
{
    ++m_errorCount;
    m_lastError = error.text();
    if (!m_server)
        return false;
    // A restarted or unreachable database server leaves a dead connection behind;
    // open a new one so that the next request has a chance. A new connection, not
    // the old one reopened: the driver keeps state of the old session.
    {
        QSqlQuery probe(m_db);
        if (m_db.isOpen() && probe.exec(QStringLiteral("SELECT 1")))
            return false;
    }
    // Queries of the caller may still use the old one; it goes at the next chance.
    for (const QString &name : std::exchange(m_stale, {}))
        QSqlDatabase::removeDatabase(name);
    m_staleStatements.clear();
    forgetStatements();
    m_stale << m_connection;
    m_connection = nextConnectionName();
    m_db = QSqlDatabase::cloneDatabase(m_db, m_connection);
    const bool reopened = m_db.open() && exec(QStringLiteral("SET client_min_messages TO WARNING"));
    if (!reopened)
        qCWarning(lcServer, "database error: connection lost: %s", qPrintable(m_db.lastError().text()));
    m_lastError = error.text();
    return reopened;
}

bool LobbyStore::isUniqueViolation(const QSqlError &error)
{
    // PostgreSQL's SQLSTATE; SQLite's constraint code, plain or extended. The only
    // constraints a write here can break are the unique ones.
    const QString code = error.nativeErrorCode();
    return code == QLatin1String("23505") || code == QLatin1String("19") || code == QLatin1String("2067") ||
           code == QLatin1String("1555");
}

QSqlError LobbyStore::perform(Access access, const std::function<QSqlError(Queries &)> &work)
{
    for (int attempt = 0;; ++attempt) {
        // SQLite runs a lone statement in a transaction of its own.
        const bool write = access == Access::Write || (access == Access::Statement && m_server);
        bool begun = false;
        bool committing = false;
        Queries queries;
        QSqlError error;
        if (write) {
            error = transact(queries, Transaction::Begin);
            begun = !error.isValid();
        }
        if (!error.isValid())
            error = work(queries);
        // Kept statements let go of their rows (and SQLite of its read snapshot).
        for (QSqlQuery *q : queries.used)
            q->finish();
        if (!error.isValid() && write) {
            committing = true;
            error = transact(queries, Transaction::Commit);
        }
        if (!error.isValid()) {
            m_lastError.clear();
            return error;
        }
        if (begun)
            transact(queries, Transaction::Rollback);
        queries.unprepared.clear();
        if (isUniqueViolation(error)) {
            m_lastError = error.text();
            return error;
        }
        if (!failed(error) || committing || attempt > 0)
            return error;
        qCInfo(lcServer, "database: connection lost, repeating the request on a new one");
    }
}

int LobbyStore::schemaVersion()
{
    QSqlQuery q(m_db);
    if (!q.exec(QStringLiteral("SELECT max(version) FROM schema_version")) || !q.next())
        return 0;
    return q.value(0).toInt();
}

// PostgreSQL has ADD COLUMN IF NOT EXISTS; SQLite is asked.
QStringList LobbyStore::userColumns()
{
    QStringList columns;
    if (m_server)
        return columns;
    QSqlQuery info(m_db);
    if (!info.exec(QStringLiteral("PRAGMA table_info(users)"))) {
        m_lastError = info.lastError().text();
        return {QString()};
    }
    while (info.next())
        columns << info.value(1).toString();
    return columns;
}

// The Argon2 hash and the folded name (for look-alike IDs).
bool LobbyStore::addHashColumns(const QString &blob)
{
    const QStringList columns = userColumns();
    if (columns == QStringList{QString()})
        return false;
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
            const QSqlError e = runOnce(set, QStringLiteral("UPDATE users SET folded = ? WHERE name = ?"),
                                    {foldName(names.value(0).toString()), names.value(0)});
            if (e.isValid()) {
                m_lastError = e.text();
                return false;
            }
        }
    }
    return exec(QStringLiteral("CREATE INDEX IF NOT EXISTS users_folded ON users (folded)"));
}

// The look-alike key, unique. Accounts that already share a key all stay and keep
// signing in; only the oldest holds the key, the others have none (NULL is outside
// a UNIQUE index on both backends). Registrations are checked against the key, so
// the group gets no new member either way.
bool LobbyStore::addLookAlikeKeys()
{
    const QStringList columns = userColumns();
    if (columns == QStringList{QString()})
        return false;
    if (!columns.contains(QLatin1String("lookalike")) &&
        !exec(QStringLiteral("ALTER TABLE users ADD COLUMN %1lookalike TEXT")
                  .arg(m_server ? QStringLiteral("IF NOT EXISTS ") : QString())))
        return false;
    QSqlQuery names(m_db);
    names.setForwardOnly(true);
    if (!names.exec(QStringLiteral("SELECT name FROM users ORDER BY created, name"))) {
        m_lastError = names.lastError().text();
        return false;
    }
    QList<std::pair<QString, QString>> keys;
    QHash<QString, QString> holder;
    while (names.next()) {
        const QString name = names.value(0).toString();
        const QString key = lookAlikeKey(name);
        if (const auto older = holder.constFind(key); older != holder.cend()) {
            qCWarning(lcServer, "database: look-alike user IDs: %s is like %s; both keep their accounts",
                      qPrintable(name), qPrintable(*older));
            continue;
        }
        holder.insert(key, name);
        keys.append({name, key});
    }
    names = QSqlQuery();
    for (const auto &[name, key] : keys) {
        QSqlQuery set(m_db);
        const QSqlError e = runOnce(set, QStringLiteral("UPDATE users SET lookalike = ? WHERE name = ?"), {key, name});
        if (e.isValid()) {
            m_lastError = e.text();
            return false;
        }
    }
    return exec(QStringLiteral("CREATE UNIQUE INDEX IF NOT EXISTS users_lookalike ON users (lookalike)"));
}

QString LobbyStore::foldName(const QString &user)
{
    return user.normalized(QString::NormalizationForm_KC).toCaseFolded();
}

QString LobbyStore::lookAlikeKey(const QString &user)
{
    QString folded = foldName(user);
    // An ideographic space is a space after NFKC, and invisible at the end of a name.
    folded.removeIf([](QChar c) { return c.isSpace(); });
    const icu::UnicodeString id(false, reinterpret_cast<const char16_t *>(folded.utf16()), int32_t(folded.size()));
    icu::UnicodeString skeleton;
    UErrorCode status = U_ZERO_ERROR;
    uspoof_getSkeletonUnicodeString(spoofChecker(), 0, id, skeleton, &status);
    if (U_FAILURE(status))
        return folded;
    // Prototypes may be capitals (a Cherokee letter's is "A").
    return QString(reinterpret_cast<const QChar *>(skeleton.getBuffer()), skeleton.length()).toCaseFolded();
}

LobbyStore::Result LobbyStore::nameTaken(const QString &user)
{
    bool taken = false;
    const QSqlError error = perform(Access::Read, [&](Queries &queries) {
        QSqlQuery *find = nullptr;
        const QSqlError e = run(queries, QStringLiteral("SELECT 1 FROM users WHERE name = ? OR lookalike = ?"),
                                {user, lookAlikeKey(user)}, &find);
        taken = !e.isValid() && find->next();
        return e;
    });
    if (error.isValid())
        return Result::Failed;
    return taken ? Result::Exists : Result::Missing;
}

LobbyStore::Result LobbyStore::addUser(const QString &user, const passwordhash::Stored &password, const QString &email,
                                       const QString &comment)
{
    // No look first: the primary key and the look-alike index decide, also between
    // nodes registering at the same instant.
    const QSqlError error = perform(Access::Write, [&](Queries &queries) {
        // A null QString binds as NULL; an absent comment is stored as empty text.
        return run(queries,
                   QStringLiteral("INSERT INTO users (name, salt, key, iterations, hash, folded, lookalike, email, comment,"
                                  " created) VALUES (?, ?, ?, ?, ?, ?, ?, coalesce(?, ''), coalesce(?, ''), ?)"),
                   {user, orEmpty(password.salt), orEmpty(password.key), password.iterations, orEmpty(password.encoded),
                    foldName(user), lookAlikeKey(user), email, comment, QDateTime::currentSecsSinceEpoch()});
    });
    if (!error.isValid())
        return Result::Ok;
    return isUniqueViolation(error) ? Result::Exists : Result::Failed;
}

LobbyStore::Result LobbyStore::findPassword(const QString &user, passwordhash::Stored *out)
{
    bool found = false;
    const QSqlError error = perform(Access::Read, [&](Queries &queries) {
        QSqlQuery *q = nullptr;
        const QSqlError e = run(queries, QStringLiteral("SELECT salt, key, iterations, hash FROM users WHERE name = ?"), {user}, &q);
        found = !e.isValid() && q->next();
        if (found) {
            out->salt = q->value(0).toByteArray();
            out->key = q->value(1).toByteArray();
            out->iterations = q->value(2).toInt();
            out->encoded = q->value(3).toByteArray();
        }
        return e;
    });
    if (error.isValid())
        return Result::Failed;
    return found ? Result::Ok : Result::Missing;
}

QSqlError LobbyStore::writePassword(Queries &queries, const QString &user, const passwordhash::Stored &password, bool *found)
{
    QSqlQuery *q = nullptr;
    const QSqlError e = run(queries, QStringLiteral("UPDATE users SET salt = ?, key = ?, iterations = ?, hash = ? WHERE name = ?"),
                            {orEmpty(password.salt), orEmpty(password.key), password.iterations,
                             orEmpty(password.encoded), user}, &q);
    *found = !e.isValid() && q->numRowsAffected() == 1;
    return e;
}

LobbyStore::Result LobbyStore::setPassword(const QString &user, const passwordhash::Stored &password)
{
    bool found = false;
    if (perform(Access::Write, [&](Queries &queries) { return writePassword(queries, user, password, &found); }).isValid())
        return Result::Failed;
    return found ? Result::Ok : Result::Missing;
}

LobbyStore::Result LobbyStore::updateAccount(const QString &user, const passwordhash::Stored &password,
                                             const QString &email, const QString &comment)
{
    bool found = false;
    const QSqlError error = perform(Access::Write, [&](Queries &queries) {
        QSqlError e = writePassword(queries, user, password, &found);
        if (!e.isValid() && found) {
            e = run(queries, QStringLiteral("UPDATE users SET email = coalesce(?, ''), comment = coalesce(?, '') WHERE name = ?"),
                    {email, comment, user});
        }
        return e;
    });
    if (error.isValid())
        return Result::Failed;
    return found ? Result::Ok : Result::Missing;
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
    std::optional<QString> out;
    perform(Access::Read, [&](Queries &queries) {
        QSqlQuery *q = nullptr;
        const QSqlError e = run(queries, QStringLiteral("SELECT comment FROM users WHERE name = ?"), {user}, &q);
        if (!e.isValid() && q->next())
            out = q->value(0).toString();
        return e;
    });
    return out;
}

bool LobbyStore::countAccess(const QDateTime &when) { return recordAccess(QString(), 0, when); }

bool LobbyStore::recordSignIn(const QString &user, const QDateTime &when)
{
    return recordAccess(user, when.toSecsSinceEpoch(), when);
}

bool LobbyStore::recordAccess(const QString &user, qint64 lastSeen, const QDateTime &when)
{
    struct Bump {
        QString add;
        QString prune;
    };
    const auto bumpOf = [](const char *table, const char *key) {
        return Bump{QStringLiteral("INSERT INTO %1 (%2, count) VALUES (?, 1)"
                                   " ON CONFLICT(%2) DO UPDATE SET count = %1.count + 1")
                        .arg(QLatin1String(table), QLatin1String(key)),
                    QStringLiteral("DELETE FROM %1 WHERE %2 < ?").arg(QLatin1String(table), QLatin1String(key))};
    };
    static const Bump hours = bumpOf("access_hours", "hour");
    static const Bump days = bumpOf("access_days", "day");
    // Rows only age out when the hour or the day moves on: pruned once per key (again
    // after a count of another key).
    const auto bump = [this](Queries &queries, const Bump &sql, qint64 value, qint64 keep, qint64 pruned) {
        const QSqlError e = run(queries, sql.add, {value});
        return e.isValid() || value == pruned ? e : run(queries, sql.prune, {value - keep});
    };
    const qint64 hour = hourKey(when);
    const qint64 day = dayOf(when);
    const bool ok = !perform(Access::Write, [&](Queries &queries) {
                         QSqlError e;
                         if (!user.isEmpty())
                             e = run(queries, QStringLiteral("UPDATE users SET last_seen = ? WHERE name = ?"),
                                     {lastSeen, user});
                         if (!e.isValid())
                             e = bump(queries, hours, hour, kKeepHours, m_prunedHour);
                         return e.isValid() ? e : bump(queries, days, day, kKeepDays, m_prunedDay);
                     }).isValid();
    if (ok) {
        m_prunedHour = hour;
        m_prunedDay = day;
    }
    return ok;
}

QList<int> LobbyStore::counts(const char *table, const char *key, qint64 newest, int n)
{
    QList<int> out(n, 0);
    perform(Access::Read, [&](Queries &queries) {
        QSqlQuery *q = nullptr;
        const QSqlError e = run(queries,
                                QStringLiteral("SELECT %2, count FROM %1 WHERE %2 > ? AND %2 <= ?")
                                    .arg(QLatin1String(table), QLatin1String(key)),
                                {newest - n, newest}, &q);
        while (!e.isValid() && q->next()) {
            const qint64 age = newest - q->value(0).toLongLong();
            // The client reads 16-bit counts; a larger one would come out as 0 there.
            out[age] = int(std::clamp<qint64>(q->value(1).toLongLong(), 0, protocol::limits::kChartCountMax));
        }
        return e;
    });
    return out;
}

QList<int> LobbyStore::hourCounts(const QDateTime &now) { return counts("access_hours", "hour", hourKey(now), protocol::limits::kDayChartHours); }

QList<int> LobbyStore::dayCounts(const QDateTime &now) { return counts("access_days", "day", dayOf(now), protocol::limits::kWeekChartDays); }

qint64 LobbyStore::dayOf(const QDateTime &t)
{
    // Local time asks the C library, which looks at the zone file each time.
    const qint64 secs = t.toSecsSinceEpoch();
    const qint64 slot = secs / kDaySlotSecs - (secs % kDaySlotSecs < 0 ? 1 : 0);
    if (slot != m_daySlot) {
        m_day = t.toLocalTime().date().toJulianDay();
        m_daySlot = slot;
    }
    return m_day;
}

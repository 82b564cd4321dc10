#pragma once
// Accounts and access counts in SQLite (a file, the default) or PostgreSQL (shared by
// the nodes of a cluster). Passwords are kept only as hashes (passwordhash.h); a
// user ID is unique by its look-alike key (lookAlikeKey), enforced by the database.
#include <QDateTime>
#include <QList>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QString>
#include <QStringList>

#include <functional>
#include <limits>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "passwordhash.h"

class LobbyStore {
public:
    LobbyStore();
    ~LobbyStore();
    LobbyStore(const LobbyStore &) = delete;
    LobbyStore &operator=(const LobbyStore &) = delete;

    // A SQLite file (":memory:" keeps nothing) or postgresql://user[:password]@host[:port]/dbname.
    // Creates or migrates the tables.
    bool open(const QString &location, QString *error);
    static bool isServerUrl(const QString &location);
    // The location as it may be logged: without a password.
    static QString displayName(const QString &location);
    static constexpr int kSchemaVersion = 4;
    int schemaVersion();
    void close();

    // Work factor for passwords hashed from now on; each account keeps its own.
    void setHashParams(const passwordhash::Params &params) { m_params = params; }
    const passwordhash::Params &hashParams() const { return m_params; }

    // NFKC and case folding.
    static QString foldName(const QString &user);
    // The confusable skeleton of the folded ID without its white space: IDs that look
    // alike across scripts (Latin a, Cyrillic а, Greek α) have the same key, and two
    // IDs with the same key cannot both be registered.
    static QString lookAlikeKey(const QString &user);

    enum class Result { Ok, Exists, Missing, WrongPassword, Failed };
    // Exists when the name or a look-alike is taken.
    Result nameTaken(const QString &user);
    // Exists also when another node registered the name or a look-alike meanwhile.
    Result addUser(const QString &user, const passwordhash::Stored &password, const QString &email,
                   const QString &comment);
    Result findPassword(const QString &user, passwordhash::Stored *out);
    Result setPassword(const QString &user, const passwordhash::Stored &password);
    Result updateAccount(const QString &user, const passwordhash::Stored &password, const QString &email,
                         const QString &comment);

    // The same, hashing on the calling thread; checkPassword upgrades an outdated hash.
    Result createUser(const QString &user, const QString &password, const QString &email, const QString &comment);
    Result checkPassword(const QString &user, const QString &password);
    Result updateUser(const QString &user, const QString &password, const QString &email, const QString &comment);
    std::optional<QString> comment(const QString &user);

    // One access in the hour and in the local day of when.
    bool countAccess(const QDateTime &when);
    // A sign-in of user at when: its last sign-in and one access, in one transaction.
    bool recordSignIn(const QString &user, const QDateTime &when);
    // Counts of the 24 hours up to the hour of now, newest first.
    QList<int> hourCounts(const QDateTime &now);
    // Counts of the 7 local days up to the day of now, newest first.
    QList<int> dayCounts(const QDateTime &now);

    QString lastError() const { return m_lastError; }
    // Failed statements since open (for the metrics).
    quint64 errorCount() const { return m_errorCount; }
    // Whether the database answers a trivial query now.
    bool ping();

    // ---- Operators' tools (lobbystore_admin.cpp) ----
    struct Account {
        QString name;
        QString email;
        QString comment;
        qint64 created = 0;  // seconds since the epoch
        qint64 lastSeen = 0; // 0: never signed in since the column exists
        bool disabled = false;
    };
    // The account by its exact or folded ID.
    std::optional<Account> account(const QString &user);
    // Whether the account of this exact ID is disabled; nullopt: no such ID, or failed.
    std::optional<bool> disabled(const QString &user);
    // IDs or e-mail addresses containing pattern (any case), in order of ID.
    QList<Account> accounts(const QString &pattern, int limit);
    Result setDisabled(const QString &user, bool disabled);
    Result deleteAccount(const QString &user);
    bool touchLastSeen(const QString &user, qint64 when);

    // A ban or mute of an account (its folded ID) or of an address or network (CIDR).
    struct Sanction {
        qint64 id = 0;
        QString kind;  // "ban" or "mute"
        QString scope; // "account" or "address"
        QString target;
        QString reason;
        QString actor;
        qint64 created = 0;
        qint64 expires = 0; // 0: until lifted
    };
    bool addSanction(const Sanction &s);
    // Lifts the active sanctions of this kind on target; how many, -1 on failure.
    int liftSanctions(const QString &kind, const QString &scope, const QString &target, qint64 now);
    // Not lifted and not expired at now; kind and scope empty for any.
    // The bans in force, with only scope, target and reason read.
    std::optional<QList<Sanction>> activeBans(qint64 now);
    std::optional<QList<Sanction>> activeSanctions(qint64 now, const QString &kind = {}, const QString &scope = {},
                                                   const QString &target = {});

    struct AuditEntry {
        qint64 at = 0;
        QString actor;
        QString action;
        QString target;
        QString reason;
        qint64 expires = 0;
    };
    bool addAudit(const AuditEntry &e);
    // Newest first; target empty for all.
    std::optional<QList<AuditEntry>> audit(int limit, const QString &target = {});

    // An online, consistent copy of a SQLite database into a new file.
    bool backup(const QString &file, QString *error);

private:
    // Reads may run twice; a write runs in a transaction so that a failure before
    // its commit leaves nothing behind. Statement: a write of one statement, which
    // SQLite makes atomic without BEGIN and COMMIT around it.
    enum class Access { Read, Write, Statement };
    // Runs work, which returns the error of its first failing statement, on the open
    // connection. When the database server dropped that connection (a restart), runs
    // it once more on a fresh one, unless a commit was under way: then whether it
    // took effect is unknown.
    // The statements one request ran. Those that did not even prepare live until its
    // transaction ended: PostgreSQL cannot free a statement inside a failed one.
    struct Queries {
        std::vector<QSqlQuery *> used;
        std::list<QSqlQuery> unprepared;
    };
    QSqlError perform(Access access, const std::function<QSqlError(Queries &)> &work);
    // user empty: the access alone.
    bool recordAccess(const QString &user, qint64 lastSeen, const QDateTime &when);
    static bool isUniqueViolation(const QSqlError &error);
    QSqlError writePassword(Queries &queries, const QString &user, const passwordhash::Stored &password, bool *found);
    // Runs sql with values bound in order; *out is the query to read the rows from.
    // Each statement is prepared once per connection and kept: parsing and planning
    // cost more than running these.
    QSqlError run(Queries &queries, const QString &sql, const QVariantList &values, QSqlQuery **out = nullptr);
    // The same, prepared for this one run (migrations).
    static QSqlError runOnce(QSqlQuery &q, const QString &sql, const QVariantList &values);
    enum class Transaction { Begin, Commit, Rollback };
    QSqlError transact(Queries &queries, Transaction step);
    // Sets the kept statements aside; they are dropped once their connection was
    // removed, so that nothing tries to free them on a connection that is gone.
    void forgetStatements();
    bool exec(const QString &sql);
    bool connectServer(const QString &location);
    bool migrate();
    bool addHashColumns(const QString &blob);
    bool addLookAlikeKeys();
    bool addOperatorTables(const QString &bigint);
    Result changeOne(const QString &sql, const QVariantList &values);
    QStringList userColumns();
    // Records the error; true when the connection was found dead and a new one opened.
    bool failed(const QSqlError &error);
    static QString nextConnectionName();
    QList<int> counts(const char *table, const char *key, qint64 newest, int n);
    // The local day (Julian) of t, remembered for a quarter hour of UTC.
    qint64 dayOf(const QDateTime &t);

    QString m_connection;
    // Of m_connection, by their text.
    std::map<QString, std::unique_ptr<QSqlQuery>> m_statements;
    std::vector<std::unique_ptr<QSqlQuery>> m_staleStatements; // of m_stale
    QStringList m_stale; // connections given up after a failure
    QSqlDatabase m_db;
    bool m_server = false; // PostgreSQL
    passwordhash::Params m_params;
    QString m_lastError;
    quint64 m_errorCount = 0;
    qint64 m_daySlot = std::numeric_limits<qint64>::min();
    qint64 m_day = 0;
    // Keys of the last count, whose old rows are gone already.
    qint64 m_prunedHour = std::numeric_limits<qint64>::min();
    qint64 m_prunedDay = std::numeric_limits<qint64>::min();
};

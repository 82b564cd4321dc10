#pragma once
// Accounts and access counts in SQLite (a file, the default) or PostgreSQL (shared by
// the nodes of a cluster). Passwords are kept only as salted PBKDF2-SHA256 keys.
#include <QDateTime>
#include <QList>
#include <QSqlDatabase>
#include <QSqlError>
#include <QString>
#include <QStringList>

#include <optional>

class LobbyStore {
public:
    static constexpr int kDefaultIterations = 10000;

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
    static constexpr int kSchemaVersion = 1;
    int schemaVersion();
    void close();

    // Work factor for passwords stored from now on; each account keeps its own.
    void setIterations(int iterations) { m_iterations = iterations; }

    enum class Result { Ok, Exists, Missing, WrongPassword, Failed };
    Result createUser(const QString &user, const QString &password, const QString &email, const QString &comment);
    Result checkPassword(const QString &user, const QString &password);
    Result updateUser(const QString &user, const QString &password, const QString &email, const QString &comment);
    std::optional<QString> comment(const QString &user);

    // One access in the hour and in the local day of when.
    bool countAccess(const QDateTime &when);
    // Counts of the 24 hours up to the hour of now, newest first.
    QList<int> hourCounts(const QDateTime &now);
    // Counts of the 7 local days up to the day of now, newest first.
    QList<int> dayCounts(const QDateTime &now);

    QString lastError() const { return m_lastError; }

private:
    bool exec(const QString &sql);
    bool connectServer(const QString &location);
    bool migrate();
    void failed(const QSqlError &error);
    static QString nextConnectionName();
    QByteArray derive(const QString &password, const QByteArray &salt, int iterations) const;
    QList<int> counts(const char *table, const char *key, qint64 newest, int n);

    QString m_connection;
    QStringList m_stale; // connections given up after a failure
    QSqlDatabase m_db;
    bool m_server = false; // PostgreSQL
    int m_iterations = kDefaultIterations;
    QString m_lastError;
};

// qorchat-server: the reference lobby server.
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QStandardPaths>

#include <csignal>
#include <algorithm>
#include <cstdio>
#include <dirent.h>
#include <iterator>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>

#include "adminchannel.h"
#include "admincommands.h"
#include "clusterbus.h"
#include "connectionbudget.h"
#include "epolldispatcher.h"
#include "gamecatalog.h"
#include "lobbyserver.h"
#include "lobbystore.h"
#include "metrics.h"
#include "moderation.h"
#include "wire/wire.h"
#include "serverlog.h"
#include "serviceglue.h"
#include "signalquit.h"
#include "tlslistener.h"

namespace {

int fail(const QString &message, int code = 1)
{
    std::fprintf(stderr, "qorchat-server: %s\n", qPrintable(message));
    return code;
}

QString defaultDatabase()
{
    QString base = qEnvironmentVariable("XDG_DATA_HOME");
    if (base.isEmpty())
        base = QDir::homePath() + QStringLiteral("/.local/share");
    return base + QStringLiteral("/qorchat-server/lobby.sqlite");
}

int openDescriptors()
{
    DIR *dir = ::opendir("/proc/self/fd");
    if (!dir)
        return 64;
    int n = 0;
    while (const dirent *e = ::readdir(dir))
        n += e->d_name[0] != '.';
    ::closedir(dir);
    return n - 1; // the directory's own
}

// Each connection costs a descriptor, and so does everything else the server
// holds; the usual soft limit of 1024 is below what the default client limit
// needs. Returns the connections the limit leaves room for (0: not even one).
int fitDescriptorLimit(int maxClients, int beyond, rlim_t *limit)
{
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0)
        return maxClients;
    const rlim_t wanted = rlim_t(maxClients) + rlim_t(beyond);
    if (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < wanted) {
        rl.rlim_cur = rl.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, rl.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &rl);
        ::getrlimit(RLIMIT_NOFILE, &rl);
    }
    *limit = rl.rlim_cur;
    if (rl.rlim_cur == RLIM_INFINITY)
        return maxClients;
    return ConnectionBudget::connectionsWithin(quint64(rl.rlim_cur), beyond, maxClients);
}

QCommandLineOption option(const char *name, const QString &text, const char *valueName, const QString &value)
{
    return QCommandLineOption(QString::fromLatin1(name), QStringLiteral("%1 (default: %2)").arg(text, value),
                              QString::fromLatin1(valueName), value);
}

bool positive(const QString &text, quint32 min, quint32 *out)
{
    bool ok = false;
    const uint v = text.toUInt(&ok);
    if (!ok || v < min)
        return false;
    *out = v;
    return true;
}

// The levels below which lines of the server's log are left out.
bool setLogLevel(const QString &level)
{
    static const char *const levels[] = {"debug", "info", "warning", "critical"};
    const qsizetype i = std::find(std::begin(levels), std::end(levels), level.toStdString()) - std::begin(levels);
    if (i >= qsizetype(std::size(levels)))
        return false;
    QString rules;
    for (qsizetype j = 0; j < i; ++j)
        rules += QStringLiteral("qorchat.server.%1=false\n").arg(QLatin1String(levels[j]));
    for (qsizetype j = i; j < qsizetype(std::size(levels)); ++j)
        rules += QStringLiteral("qorchat.server.%1=true\n").arg(QLatin1String(levels[j]));
    QLoggingCategory::setFilterRules(rules);
    return true;
}

// "HOST:PORT", "[V6]:PORT" or "PORT" (loopback).
bool parseEndpoint(const QString &text, QHostAddress *address, quint16 *port)
{
    const qsizetype colon = text.lastIndexOf(u':');
    QString host = colon < 0 ? QStringLiteral("127.0.0.1") : text.left(colon);
    if (host.startsWith(u'[') && host.endsWith(u']'))
        host = host.mid(1, host.size() - 2);
    bool ok = false;
    const uint p = text.mid(colon + 1).toUInt(&ok);
    *address = QHostAddress(host);
    *port = quint16(p);
    return ok && p <= 65535 && !address->isNull();
}

// Where the admin socket goes unless told: beside a database file. A server without
// one (":memory:", PostgreSQL) has none unless given, so that servers started side
// by side do not fight over one path.
QString defaultAdminSocket(const QString &db)
{
    if (db == QLatin1String(":memory:") || LobbyStore::isServerUrl(db))
        return QStringLiteral("off");
    return QFileInfo(db).absolutePath() + QStringLiteral("/admin.sock");
}

// The value of --event-loop, from the command line or its --config file: the
// dispatcher must exist before the application, that is before the parser runs
// (which checks the value again).
QString eventLoopChoice(int argc, char *argv[])
{
    QStringList args;
    for (int i = 0; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    if (const QString config = serviceglue::configPath(args); !config.isEmpty()) {
        QString ignored;
        if (const auto fromFile = serviceglue::configArguments(config, &ignored))
            args = args.mid(0, 1) + *fromFile + args.mid(1);
    }
    QString value;
    for (qsizetype i = 1; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--"))
            break;
        if (args[i] == QLatin1String("--event-loop") && i + 1 < args.size())
            value = args[++i];
        else if (args[i].startsWith(QLatin1String("--event-loop=")))
            value = args[i].mid(13);
    }
    return value;
}

} // namespace

int main(int argc, char *argv[])
{
    // Other threads (the hash queue's) keep Qt's own.
    if (eventLoopChoice(argc, argv) != QLatin1String("qt"))
        QCoreApplication::setEventDispatcher(new EpollDispatcher);
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("qorchat-server"));
    QCoreApplication::setApplicationVersion(QStringLiteral(QORCHAT_VERSION));
    // The database holds password hashes and e-mail addresses: nothing the
    // server creates is for other users.
    ::umask(077);
    // The journal stamps each line itself and reads its priority from a "<N>" prefix.
    if (serviceglue::stderrIsJournal())
        qSetMessagePattern(QStringLiteral("%{if-debug}<7>%{endif}%{if-info}<6>%{endif}%{if-warning}<4>%{endif}"
                                          "%{if-critical}<3>%{endif}%{if-fatal}<2>%{endif}%{message}"));
    else
        qSetMessagePattern(QStringLiteral("%{time yyyy-MM-ddThh:mm:ss.zzz} %{if-debug}debug%{endif}%{if-info}info%{endif}"
                                          "%{if-warning}warning%{endif}%{if-critical}error%{endif}%{if-fatal}fatal%{endif}"
                                          " %{message}"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("QorChat reference lobby server"));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption listenOpt = option("listen", QStringLiteral("Address to listen on."), "ADDRESS",
                                                QStringLiteral("127.0.0.1"));
    const QCommandLineOption portOpt = option("port", QStringLiteral("TCP port; 0 picks a free one."), "N",
                                              QString::number(protocol::limits::kDefaultPort));
    const QCommandLineOption dbOpt = option(
        "db",
        QStringLiteral("SQLite database file (:memory: keeps nothing), or a shared PostgreSQL database as "
                       "postgresql://user[:password]@host[:port]/dbname."),
        "PATH|URL", defaultDatabase());
    const QCommandLineOption gamesOpt(QStringLiteral("games"),
                                      QStringLiteral("JSON list of the accepted games (default: any game)."),
                                      QStringLiteral("FILE"));
    const QCommandLineOption maxOpt = option("max-clients", QStringLiteral("Connections served at once."), "N",
                                             QStringLiteral("1000"));
    const QCommandLineOption perAddressOpt = option(
        "max-per-address", QStringLiteral("Connections from one address at once; 0: no limit."), "N",
        QStringLiteral("0"));
    const QCommandLineOption signInOpt = option(
        "signin-timeout", QStringLiteral("Seconds a connection may take to sign in; 0: no limit."), "S",
        QString::number(LobbyServer::kDefaultSignInTimeoutMs / 1000));
    const QCommandLineOption memoryOpt = option("hash-memory", QStringLiteral("Argon2id memory for new password hashes, KiB."),
                                                "KIB", QString::number(passwordhash::Params::kDefaultMemoryKiB));
    const QCommandLineOption passesOpt = option("hash-passes", QStringLiteral("Argon2id passes for new password hashes."),
                                                "N", QString::number(passwordhash::Params::kDefaultPasses));
    const QCommandLineOption logOpt = option("log-level", QStringLiteral("Least level logged: debug, info, warning, critical."),
                                             "LEVEL", QStringLiteral("info"));
    const QCommandLineOption tlsCertOpt(QStringLiteral("tls-cert"),
                                        QStringLiteral("PEM certificate (and chain): serve TLS, see --tls-port."),
                                        QStringLiteral("FILE"));
    const QCommandLineOption tlsKeyOpt(QStringLiteral("tls-key"), QStringLiteral("PEM private key of --tls-cert."),
                                       QStringLiteral("FILE"));
    const QCommandLineOption tlsPortOpt(QStringLiteral("tls-port"),
                                        QStringLiteral("Serve TLS on this port and plain TCP on --port; without it "
                                                       "--port serves TLS only. 0 picks a free one."),
                                        QStringLiteral("N"));
    const QCommandLineOption tlsTimeoutOpt = option("tls-handshake-timeout",
                                                    QStringLiteral("Milliseconds a TLS handshake may take."), "MS",
                                                    QString::number(TlsListener::kDefaultHandshakeTimeoutMs));
    const QCommandLineOption clusterOpt(
        QStringLiteral("cluster"),
        QStringLiteral("Share the lobby with the other nodes using the same Redis (redis://host[:port][/db][?flush-pace=MS]); "
                       "give every node the same --games and a shared PostgreSQL --db."),
        QStringLiteral("URL"));
    const QCommandLineOption configOpt(QStringLiteral("config"),
                                       QStringLiteral("Read options from FILE, one \"name = value\" per line (long option "
                                                      "names); the command line wins."),
                                       QStringLiteral("FILE"));
    const QCommandLineOption adminOpt(QStringLiteral("admin-socket"),
                                      QStringLiteral("Local socket for qorchat-admin, or \"off\" (default: admin.sock beside "
                                                     "the database file; off for :memory: and PostgreSQL)."),
                                      QStringLiteral("PATH"));
    const QCommandLineOption metricsOpt(QStringLiteral("metrics"),
                                        QStringLiteral("Serve /metrics, /healthz and /readyz over HTTP on HOST:PORT (PORT "
                                                       "alone: loopback; default: off)."),
                                        QStringLiteral("HOST:PORT"));
    const QCommandLineOption wordsOpt(QStringLiteral("word-list"),
                                      QStringLiteral("Mask these words in chat, room names and comments (re-read on SIGHUP)."),
                                      QStringLiteral("FILE"));
    const Moderation::FloodLimit flood;
    const QCommandLineOption floodLinesOpt = option(
        "flood-lines", QStringLiteral("Chat lines a player may send within --flood-window; more mutes it; 0: no limit."),
        "N", QString::number(flood.lines));
    const QCommandLineOption floodWindowOpt = option("flood-window", QStringLiteral("Seconds of the flood limit's window."),
                                                     "S", QString::number(flood.windowMs / 1000));
    const QCommandLineOption floodMuteOpt = option(
        "flood-mute", QStringLiteral("Seconds of the first automatic mute; doubled for each further one within a day."),
        "S", QString::number(flood.muteSecs));
    const QCommandLineOption floodMaxOpt = option("flood-mute-max", QStringLiteral("Longest automatic mute, seconds."),
                                                  "S", QString::number(flood.maxMuteSecs));
    const QCommandLineOption backupOpt(QStringLiteral("backup"),
                                       QStringLiteral("Copy the SQLite database (--db) consistently into FILE, which must "
                                                      "not exist, while a server may be running on it; then exit."),
                                       QStringLiteral("FILE"));
    const QCommandLineOption eventLoopOpt = option(
        "event-loop", QStringLiteral("Main event loop: epoll (cost per pass follows what is ready), or qt (Qt's own)."),
        "epoll|qt", QStringLiteral("epoll"));
    parser.addOptions({listenOpt, portOpt, dbOpt, gamesOpt, maxOpt, perAddressOpt, signInOpt, memoryOpt, passesOpt, logOpt,
                       clusterOpt, tlsCertOpt, tlsKeyOpt, tlsPortOpt, tlsTimeoutOpt, configOpt, adminOpt, metricsOpt,
                       wordsOpt, floodLinesOpt, floodWindowOpt, floodMuteOpt, floodMaxOpt, backupOpt, eventLoopOpt});
    QStringList arguments = app.arguments();
    if (const QString config = serviceglue::configPath(arguments); !config.isEmpty()) {
        QString configError;
        const auto fromFile = serviceglue::configArguments(config, &configError);
        if (!fromFile)
            return fail(configError, 2);
        // Before the command line's own options: for options given twice the last counts.
        arguments = arguments.mid(0, 1) + *fromFile + arguments.mid(1);
    }
    if (!parser.parse(arguments))
        return fail(parser.errorText(), 2);
    if (parser.isSet(QStringLiteral("help")))
        parser.showHelp(0);
    if (parser.isSet(QStringLiteral("version")))
        parser.showVersion();
    if (!parser.positionalArguments().isEmpty())
        return fail(QStringLiteral("unexpected argument %1").arg(parser.positionalArguments().first()), 2);

    const QHostAddress address(parser.value(listenOpt));
    if (address.isNull())
        return fail(QStringLiteral("--listen: not an IP address: %1").arg(parser.value(listenOpt)), 2);
    bool ok = false;
    const uint port = parser.value(portOpt).toUInt(&ok);
    if (!ok || port > 65535)
        return fail(QStringLiteral("--port: not a port number: %1").arg(parser.value(portOpt)), 2);
    const int maxClients = parser.value(maxOpt).toInt(&ok);
    if (!ok || maxClients < 1)
        return fail(QStringLiteral("--max-clients: not a positive number: %1").arg(parser.value(maxOpt)), 2);
    quint32 perAddress = 0, signInSeconds = 0;
    if (!positive(parser.value(perAddressOpt), 0, &perAddress))
        return fail(QStringLiteral("--max-per-address: not a number: %1").arg(parser.value(perAddressOpt)), 2);
    if (!positive(parser.value(signInOpt), 0, &signInSeconds) || signInSeconds > 24 * 3600)
        return fail(QStringLiteral("--signin-timeout: not a number of seconds: %1").arg(parser.value(signInOpt)), 2);
    passwordhash::Params hashParams;
    // Below the default only for tests and benchmarks; Argon2 itself refuses less than 8 KiB.
    if (!positive(parser.value(memoryOpt), 8, &hashParams.memoryKiB) || hashParams.memoryKiB > 4u * 1024 * 1024)
        return fail(QStringLiteral("--hash-memory: not a size in KiB (8 or more): %1").arg(parser.value(memoryOpt)), 2);
    if (!positive(parser.value(passesOpt), 1, &hashParams.passes) || hashParams.passes > 1000)
        return fail(QStringLiteral("--hash-passes: not a positive number: %1").arg(parser.value(passesOpt)), 2);
    if (const QString loop = parser.value(eventLoopOpt); loop != QLatin1String("epoll") && loop != QLatin1String("qt"))
        return fail(QStringLiteral("--event-loop: not epoll or qt: %1").arg(loop), 2);
    if (!setLogLevel(parser.value(logOpt)))
        return fail(QStringLiteral("--log-level: not one of debug, info, warning, critical: %1").arg(parser.value(logOpt)), 2);

    const bool tls = parser.isSet(tlsCertOpt) || parser.isSet(tlsKeyOpt);
    if (tls && !(parser.isSet(tlsCertOpt) && parser.isSet(tlsKeyOpt)))
        return fail(QStringLiteral("--tls-cert and --tls-key go together"), 2);
    if (!tls && (parser.isSet(tlsPortOpt) || parser.isSet(tlsTimeoutOpt)))
        return fail(QStringLiteral("--tls-port and --tls-handshake-timeout need --tls-cert and --tls-key"), 2);
    uint tlsPort = port;
    if (parser.isSet(tlsPortOpt)) {
        tlsPort = parser.value(tlsPortOpt).toUInt(&ok);
        if (!ok || tlsPort > 65535)
            return fail(QStringLiteral("--tls-port: not a port number: %1").arg(parser.value(tlsPortOpt)), 2);
    }
    const int tlsTimeout = parser.value(tlsTimeoutOpt).toInt(&ok);
    if (!ok || tlsTimeout < 1)
        return fail(QStringLiteral("--tls-handshake-timeout: not a positive number: %1").arg(parser.value(tlsTimeoutOpt)),
                    2);

    Moderation::FloodLimit floodLimit;
    quint32 floodValue = 0;
    if (!positive(parser.value(floodLinesOpt), 0, &floodValue) || floodValue > 100000)
        return fail(QStringLiteral("--flood-lines: not a number: %1").arg(parser.value(floodLinesOpt)), 2);
    floodLimit.lines = int(floodValue);
    if (!positive(parser.value(floodWindowOpt), 1, &floodValue) || floodValue > 3600)
        return fail(QStringLiteral("--flood-window: not a number of seconds: %1").arg(parser.value(floodWindowOpt)), 2);
    floodLimit.windowMs = int(floodValue) * 1000;
    if (!positive(parser.value(floodMuteOpt), 1, &floodValue) || floodValue > 30 * 86400)
        return fail(QStringLiteral("--flood-mute: not a number of seconds: %1").arg(parser.value(floodMuteOpt)), 2);
    floodLimit.muteSecs = int(floodValue);
    if (!positive(parser.value(floodMaxOpt), 1, &floodValue) || floodValue > 365 * 86400)
        return fail(QStringLiteral("--flood-mute-max: not a number of seconds: %1").arg(parser.value(floodMaxOpt)), 2);
    floodLimit.maxMuteSecs = std::max(int(floodValue), floodLimit.muteSecs);
    QHostAddress metricsAddress;
    quint16 metricsPort = 0;
    if (parser.isSet(metricsOpt) && !parseEndpoint(parser.value(metricsOpt), &metricsAddress, &metricsPort))
        return fail(QStringLiteral("--metrics: expected HOST:PORT: %1").arg(parser.value(metricsOpt)), 2);

    QString error;
    std::optional<WordList> words;
    if (parser.isSet(wordsOpt)) {
        words = WordList::fromFile(parser.value(wordsOpt), &error);
        if (!words)
            return fail(error);
    }
    std::optional<ClusterBus::Options> cluster;
    if (parser.isSet(clusterOpt)) {
        cluster = ClusterBus::parseUrl(parser.value(clusterOpt), &error);
        if (!cluster)
            return fail(QStringLiteral("--cluster: %1").arg(error), 2);
    }
    std::optional<QSslConfiguration> tlsConfig;
    if (tls) {
        tlsConfig = TlsListener::loadConfiguration(parser.value(tlsCertOpt), parser.value(tlsKeyOpt), &error);
        if (!tlsConfig)
            return fail(error);
    }
    GameCatalog catalog;
    if (parser.isSet(gamesOpt)) {
        auto loaded = GameCatalog::fromFile(parser.value(gamesOpt), &error);
        if (!loaded)
            return fail(error);
        catalog = std::move(*loaded);
    }

    const QString dbPath = parser.value(dbOpt);
    if (dbPath != QLatin1String(":memory:") && !LobbyStore::isServerUrl(dbPath)) {
        const QString dir = QFileInfo(dbPath).absolutePath();
        if (!QDir(dir).exists() && !QDir().mkpath(dir))
            return fail(QStringLiteral("cannot create %1").arg(dir));
    }
    LobbyStore store;
    if (!store.open(dbPath, &error))
        return fail(error);
    if (parser.isSet(backupOpt)) {
        if (!store.backup(parser.value(backupOpt), &error))
            return fail(QStringLiteral("backup: %1").arg(error));
        std::printf("backed up %s to %s\n", qPrintable(LobbyStore::displayName(dbPath)), qPrintable(parser.value(backupOpt)));
        return 0;
    }
    store.setHashParams(hashParams);
    if (dbPath != QLatin1String(":memory:") && !LobbyStore::isServerUrl(dbPath)) {
        // Also a file made by an older version, or by hand.
        for (const QString &suffix : {QString(), QStringLiteral("-wal"), QStringLiteral("-shm")}) {
            const QByteArray file = QFile::encodeName(dbPath + suffix);
            struct stat st {};
            if (::stat(file.constData(), &st) == 0 && (st.st_mode & 077) != 0 && ::chmod(file.constData(), 0600) != 0)
                qCWarning(lcServer, "cannot make %s private", file.constData());
        }
    }

    // Its pipe is open before the descriptors are counted; its handler comes once
    // there is something to reload.
    SignalQuit signalQuit;
    const QString adminPath = parser.isSet(adminOpt) ? parser.value(adminOpt) : defaultAdminSocket(dbPath);
    // What is open now, the listening ports, Redis's two connections, the admin socket
    // and the metrics endpoint with one client each, the pool's threads.
    const int beyond = ConnectionBudget::descriptorsBeyondConnections(
        openDescriptors() + 2 + (cluster ? 2 : 0) + (adminPath != QLatin1String("off") ? 2 : 0) +
            (parser.isSet(metricsOpt) ? 2 : 0),
        LobbyServer::hashThreads());
    rlim_t descriptorLimit = 0;
    const int connections = fitDescriptorLimit(maxClients, beyond, &descriptorLimit);
    if (connections < 1)
        return fail(QStringLiteral("the descriptor limit %1 is too low: the server needs %2 besides its connections; "
                                   "raise it (ulimit -n, LimitNOFILE=)")
                        .arg(quint64(descriptorLimit))
                        .arg(beyond));
    if (connections < maxClients)
        qCWarning(lcServer,
                  "limit: the descriptor limit %llu leaves room for %d connections, not --max-clients %d; raise it "
                  "(ulimit -n, LimitNOFILE=)",
                  static_cast<unsigned long long>(descriptorLimit), connections, maxClients);

    LobbyServer server(store, std::move(catalog), connections);
    Moderation moderation(store);
    moderation.setFloodLimit(floodLimit);
    if (words)
        moderation.setWordList(std::move(*words));
    server.setModeration(&moderation);
    server.setMaxPerAddress(int(perAddress));
    server.setSignInTimeout(int(signInSeconds) * 1000);
    const bool plain = !tls || parser.isSet(tlsPortOpt);
    if (plain && !server.listen(address, quint16(port), &error))
        return fail(QStringLiteral("cannot listen on %1:%2: %3").arg(address.toString()).arg(port).arg(error));
    std::optional<TlsListener> tlsListener;
    if (tls) {
        tlsListener.emplace(*tlsConfig);
        tlsListener->setHandshakeTimeout(tlsTimeout);
        tlsListener->setMaxHandshakes(connections);
        tlsListener->setListenBacklogSize(1024);
        tlsListener->setMaxPendingConnections(1024);
        if (!tlsListener->listen(address, quint16(tlsPort)))
            return fail(QStringLiteral("cannot listen on %1:%2: %3")
                            .arg(address.toString())
                            .arg(tlsPort)
                            .arg(tlsListener->errorString()));
        server.addListener(&*tlsListener);
    }
    std::unique_ptr<MetricsEndpoint> metrics;
    if (parser.isSet(metricsOpt)) {
        metrics = std::make_unique<MetricsEndpoint>(server, store, &moderation);
        metricsPort = metrics->listen(metricsAddress, metricsPort, &error);
        if (!metricsPort)
            return fail(QStringLiteral("--metrics: %1").arg(error));
        if (tlsListener)
            QObject::connect(&*tlsListener, &TlsListener::handshakeFailed, metrics.get(),
                             [m = metrics.get()] { m->countTlsFailure(); });
    }

    // SIGHUP and "qorchat-admin reload": all files are read first, so that a bad one
    // changes nothing.
    const auto reload = [&](QString *why) {
        std::optional<WordList> newWords;
        std::optional<GameCatalog> newGames;
        std::optional<QSslConfiguration> newTls;
        QStringList what;
        if (parser.isSet(wordsOpt) && !(newWords = WordList::fromFile(parser.value(wordsOpt), why)))
            return false;
        if (parser.isSet(gamesOpt) && !(newGames = GameCatalog::fromFile(parser.value(gamesOpt), why)))
            return false;
        if (tls && !(newTls = TlsListener::loadConfiguration(parser.value(tlsCertOpt), parser.value(tlsKeyOpt), why)))
            return false;
        if (newWords) {
            what << QStringLiteral("word list (%1 words)").arg(newWords->wordCount());
            moderation.setWordList(std::move(*newWords));
        }
        if (newGames) {
            what << QStringLiteral("games");
            server.setCatalog(std::move(*newGames));
        }
        if (newTls) {
            what << QStringLiteral("TLS certificate %1").arg(TlsListener::fingerprint(newTls->localCertificate()));
            tlsListener->setConfiguration(*newTls); // checked by loadConfiguration
        }
        qCInfo(lcServer, "reloaded: %s", what.isEmpty() ? "nothing to reload" : qPrintable(what.join(QStringLiteral(", "))));
        return true;
    };
    AdminCommands adminCommands(server, store, moderation);
    adminCommands.setReload(reload);
    std::unique_ptr<AdminChannel> adminChannel;
    if (adminPath != QLatin1String("off")) {
        adminChannel = std::make_unique<AdminChannel>(adminCommands);
        if (!adminChannel->listen(adminPath, &error))
            return fail(QStringLiteral("--admin-socket: %1").arg(error));
    }

    QObject::connect(&signalQuit, &SignalQuit::received, &app, [&reload](int sig) {
        if (sig == SIGHUP) {
            serviceglue::notify("RELOADING=1");
            QString why;
            if (!reload(&why))
                qCWarning(lcServer, "reload failed, nothing changed: %s", qPrintable(why));
            serviceglue::notify("READY=1");
            return;
        }
        qCInfo(lcServer, "stopping on signal %d", sig);
        serviceglue::notify("STOPPING=1");
        QCoreApplication::quit();
    });
    std::unique_ptr<ClusterBus> bus;
    if (cluster) {
        if (!LobbyStore::isServerUrl(dbPath))
            qCWarning(lcServer, "cluster mode with a local database: accounts are not shared between nodes");
        bus = std::make_unique<ClusterBus>(*cluster, server);
        server.setBus(bus.get());
        bus->start();
    }

    QStringList ports;
    if (plain) {
        std::printf("listening on %s:%u\n", qPrintable(server.serverAddress().toString()),
                    unsigned(server.serverPort()));
        ports << QString::number(server.serverPort());
    }
    if (tls) {
        std::printf("listening on %s:%u (TLS)\n", qPrintable(tlsListener->serverAddress().toString()),
                    unsigned(tlsListener->serverPort()));
        std::printf("TLS certificate SHA-256 fingerprint: %s\n",
                    qPrintable(TlsListener::fingerprint(tlsConfig->localCertificate())));
        ports << QStringLiteral("%1 (TLS)").arg(tlsListener->serverPort());
    }
    if (metrics)
        std::printf("metrics on %s:%u\n", qPrintable(metricsAddress.toString()), unsigned(metricsPort));
    std::fflush(stdout);
    if (adminChannel)
        qCInfo(lcServer, "admin socket %s", qPrintable(adminChannel->path()));
    serviceglue::notify("READY=1");
    qCInfo(lcServer, "started %s on %s port %s, database %s, at most %d clients", QORCHAT_VERSION,
           qPrintable(address.toString()), qPrintable(ports.join(QStringLiteral(", "))),
           qPrintable(LobbyStore::displayName(dbPath)), connections);
    const int code = app.exec();
    if (tlsListener)
        tlsListener->close();
    server.shutdown();
    qCInfo(lcServer, "stopped");
    return code;
}

// A Qt generic plugin that the start-up measurement loads into the
// unmodified kestrel-update (QT_PLUGIN_PATH + QT_QPA_GENERIC_PLUGINS). When
// the first top-level window has been exposed, and so painted, it writes
//   kestrel-startup-probe: shown <CLOCK_MONOTONIC nanoseconds>
// to standard output and ends the program, after KESTREL_PROBE_STAY_MS more
// milliseconds if that is set.

#include <QCoreApplication>
#include <QEvent>
#include <QGenericPlugin>
#include <QTimer>
#include <QWindow>

#include <cstdio>
#include <ctime>

namespace {

class CStartupProbe final : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (!m_bSeen && event->type() == QEvent::Expose) {
            const auto* window = qobject_cast<QWindow*>(watched);
            if (window != nullptr && window->isTopLevel() && window->isVisible()) {
                m_bSeen = true;
                // Queued, so it runs once the expose (and its paint) is done.
                QTimer::singleShot(0, this, [this] { Report(); });
            }
        }
        return QObject::eventFilter(watched, event);
    }

private:
    void Report()
    {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        std::printf("kestrel-startup-probe: shown %lld\n",
                    static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
        std::fflush(stdout);
        const int stayMs = qEnvironmentVariableIntValue("KESTREL_PROBE_STAY_MS");
        QTimer::singleShot(stayMs, qApp, [] { QCoreApplication::exit(0); });
    }

    bool m_bSeen = false;
};

class CStartupProbePlugin final : public QGenericPlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QGenericPluginFactoryInterface_iid FILE "StartupProbe.json")

public:
    QObject* create(const QString& /*name*/, const QString& /*key*/) override
    {
        // Owned by the application, which deletes its generic plugins' objects.
        auto* probe = new CStartupProbe();
        qApp->installEventFilter(probe);
        return probe;
    }
};

}  // namespace

#include "StartupProbe.moc"

#include "ctl/commandline.h"
#include "ctl/fleetrunner.h"
#include "ctl/humanreporter.h"
#include "ctl/jsonlineswriter.h"
#include "ctl/signalwatcher.h"

#include <QCoreApplication>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace {

// How long aborted sessions get to close before the tool leaves without them.
constexpr int interruptGraceMsecs = 5000;

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("zelkorctl"));
    QCoreApplication::setApplicationVersion(QStringLiteral(ZELKOR_VERSION));
    // A reader of stdout that goes away must not end the run while devices are flashing.
    std::signal(SIGPIPE, SIG_IGN);

    CommandLine commandLine;
    switch (commandLine.parse(QCoreApplication::arguments())) {
    case CommandLine::Result::Help:
        std::fputs(qPrintable(CommandLine::helpText()), stdout);
        return 0;
    case CommandLine::Result::Version:
        std::printf("zelkorctl %s\n", ZELKOR_VERSION);
        return 0;
    case CommandLine::Result::UsageError:
        std::fprintf(stderr, "zelkorctl: %s\nTry 'zelkorctl --help' for more.\n",
                     qPrintable(commandLine.errorMessage()));
        return 2;
    case CommandLine::Result::Run:
        break;
    }
    const FleetPlan &plan = commandLine.plan();

    SignalWatcher watcher;
    if (!watcher.isActive()) {
        std::fputs("zelkorctl: cannot watch for Ctrl+C; nothing was sent\n", stderr);
        return 2;
    }

    FleetRunner runner(plan);
    std::unique_ptr<HumanReporter> human;
    std::unique_ptr<JsonLinesWriter> json;
    if (plan.json)
        json = std::make_unique<JsonLinesWriter>(plan, &runner, stdout);
    else
        human = std::make_unique<HumanReporter>(plan, &runner, stdout, ::isatty(STDOUT_FILENO));

    bool ended = false;
    const auto leave = [&](int exitCode) {
        if (ended)
            return;
        ended = true;
        if (human)
            human->end();
        QCoreApplication::exit(exitCode);
    };
    // Devices that have not closed by then are reported from what their sessions know.
    const auto leaveNow = [&] {
        runner.settleRunning();
        leave(130);
    };
    QObject::connect(&runner, &FleetRunner::finished, &application,
                     [&] { leave(runner.exitCode()); });
    QObject::connect(&watcher, &SignalWatcher::received, &application, [&](int) {
        // A second Ctrl+C does not wait for the devices to close.
        if (runner.interrupted()) {
            leaveNow();
            return;
        }
        runner.interrupt();
        QTimer::singleShot(interruptGraceMsecs, &application, [&] {
            if (!ended)
                std::fputs("zelkorctl: devices did not close in time; leaving them\n", stderr);
            leaveNow();
        });
    });

    if (human)
        human->begin();
    QTimer::singleShot(0, &runner, &FleetRunner::start);
    return application.exec();
}

#include "ctl/commandline.h"
#include "ctl/dialoguelog.h"
#include "ctl/filelimit.h"
#include "ctl/fleetrunner.h"
#include "ctl/outputwriter.h"
#include "ctl/reporter.h"
#include "ctl/signalwatcher.h"
#include "ctl/standardstreams.h"
#include "ctl/terminaltext.h"

#include <QCoreApplication>
#include <QTimer>

#include <cstdio>

namespace {

// How long aborted sessions get to close before the tool leaves without them.
constexpr int interruptGraceMsecs = 5000;
// How long output still queued may take once the run is interrupted.
constexpr int interruptedOutputMsecs = 500;

constexpr int outputFailedExitCode = 3;

constexpr int standardInput = 0;
constexpr int standardOutput = 1;
constexpr int standardError = 2;

// --help and --version: written whole or said to have failed.
int printAndCheck(const QByteArray &text)
{
    const bool written =
        std::fwrite(text.constData(), 1, size_t(text.size()), stdout) == size_t(text.size());
    if (std::fflush(stdout) != 0 || !written || std::ferror(stdout)) {
        std::fputs("zelkorctl: the output could not be written\n", stderr);
        return outputFailedExitCode;
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    bool stdoutClosed = false;
    for (const int fd : {standardInput, standardOutput, standardError})
        if (StandardStreams::reopenIfClosed(fd) && fd == standardOutput)
            stdoutClosed = true;

    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("zelkorctl"));
    QCoreApplication::setApplicationVersion(QStringLiteral(ZELKOR_VERSION));
    StandardStreams::keepRunningWhenReaderLeaves();
    const long fileLimit = FileLimit::raise();

    CommandLine commandLine;
    switch (commandLine.parse(QCoreApplication::arguments())) {
    case CommandLine::Result::Help:
        return printAndCheck(CommandLine::helpText().toLocal8Bit());
    case CommandLine::Result::Version:
        return printAndCheck(QByteArrayLiteral("zelkorctl " ZELKOR_VERSION "\n"));
    case CommandLine::Result::UsageError:
        std::fprintf(stderr, "zelkorctl: %s\nTry 'zelkorctl --help' for more.\n",
                     qPrintable(TerminalText::escape(commandLine.errorMessage())));
        return 2;
    case CommandLine::Result::Run:
        break;
    }
    FleetPlan plan = commandLine.plan();

    // Each running device needs its own files; more at once than the limit allows would leave
    // devices waiting in upgrade mode for an image that cannot be sent.
    const int allowed = FileLimit::jobsAllowed(plan.jobs, fileLimit, FileLimit::openNow());
    if (allowed < std::min<qsizetype>(plan.jobs, plan.devices.size()) && !plan.quiet)
        std::fprintf(stderr,
                     "zelkorctl: at most %d devices at once: the limit on open files is %ld\n",
                     allowed, fileLimit);
    plan.jobs = std::min(plan.jobs, allowed);

    SignalWatcher watcher;
    if (!watcher.isActive()) {
        std::fputs("zelkorctl: cannot watch for Ctrl+C; nothing was sent\n", stderr);
        return 2;
    }

    OutputWriter output(standardOutput);
    if (stdoutClosed)
        output.failWith(QStringLiteral("stdout is closed"));
    // The dialogue, and the report when stdout carries a file, go to stderr, queued like
    // stdout so that a stuck reader holds up no device. A copy of the descriptor: closing it at
    // the end leaves stderr open for the last words.
    std::unique_ptr<OutputWriter> errorOutput;
    if (plan.verbose || plan.toStdout) {
        QString why;
        const int fd = StandardStreams::duplicate(standardError, &why);
        if (fd < 0) {
            std::fprintf(stderr, "zelkorctl: cannot write to stderr: %s; nothing was sent\n",
                         qPrintable(why));
            return 2;
        }
        errorOutput = std::make_unique<OutputWriter>(fd);
    }
    OutputWriter *reportOutput = plan.toStdout ? errorOutput.get() : &output;

    FleetRunner runner(plan);
    if (plan.toStdout)
        runner.setFileOutput(&output);
    const int reportFd = plan.toStdout ? standardError : standardOutput;
    const bool terminal = (plan.toStdout || !stdoutClosed) &&
                          StandardStreams::isTerminal(reportFd) &&
                          StandardStreams::enableCursorControl(reportFd);
    const std::unique_ptr<Reporter> reporter =
        Reporter::create(plan, &runner, reportOutput, terminal);
    std::unique_ptr<DialogueLog> dialogue;
    if (plan.verbose)
        dialogue = std::make_unique<DialogueLog>(&runner, errorOutput.get());

    int exitCode = 0;
    bool ended = false;
    const auto stop = [&] { QCoreApplication::exit(exitCode); };
    // The run has ended; what is still queued for stdout is written before the tool leaves,
    // unless a signal says not to wait.
    const auto leave = [&](int code) {
        if (ended)
            return;
        ended = true;
        exitCode = code;
        reporter->end();
        const auto drained = [&] {
            return output.isDrained() && (!errorOutput || errorOutput->isDrained());
        };
        if (drained()) {
            stop();
            return;
        }
        for (OutputWriter *writer : {&output, errorOutput.get()})
            if (writer)
                QObject::connect(writer, &OutputWriter::drained, &application, [&, drained] {
                    if (drained())
                        stop();
                });
        if (runner.interrupted())
            QTimer::singleShot(interruptedOutputMsecs, &application, stop);
    };
    // Devices that have not closed by then are reported from what their sessions know.
    const auto leaveNow = [&] {
        runner.settleRunning();
        leave(130);
    };
    QObject::connect(&runner, &FleetRunner::finished, &application,
                     [&] { leave(runner.exitCode()); });
    QObject::connect(&watcher, &SignalWatcher::received, &application, [&](int) {
        // Done with the devices, waiting for a reader of stdout: that wait ends now.
        if (ended) {
            exitCode = 130;
            QTimer::singleShot(interruptedOutputMsecs, &application, stop);
            return;
        }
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

    reporter->begin();
    QTimer::singleShot(0, &runner, &FleetRunner::start);
    application.exec();

    if (!output.finish()) {
        const QString lost = reporter->lostOutput(output);
        std::fprintf(stderr, "zelkorctl: the output could not be written: %s%s\n",
                     qPrintable(TerminalText::escape(output.errorString())), qPrintable(lost));
        if (exitCode != 130)
            exitCode = outputFailedExitCode;
    }
    if (errorOutput && !errorOutput->finish()) {
        std::fprintf(stderr, "zelkorctl: the output on stderr could not be written: %s\n",
                     qPrintable(TerminalText::escape(errorOutput->errorString())));
        if (exitCode != 130)
            exitCode = outputFailedExitCode;
    }
    return exitCode;
}

#ifndef COMMANDOPTIONS_H
#define COMMANDOPTIONS_H

#include "ctl/fleetplan.h"

#include <QList>
#include <QString>

class QCommandLineParser;

// Every option the tool takes, in one table: the parser and --help are made from it, and the
// options test holds the manual page, the bash completion, the README and the Ansible module to
// it. A new option goes here first.
class CommandOptions
{
public:
    struct Option
    {
        QString name;      // the long name, without its dashes
        QString shortName; // one letter, or empty
        QString valueName; // as --help shows the value; empty for a switch
        // --help's lines for it, '\n' between them; "{default}" stands for defaultValue.
        QString help;
        QString defaultValue; // as the help states it; empty when there is none
        // The commands that take it; empty: all of them.
        QList<FleetPlan::Command> commands;
        bool repeatable = false;
        // Its value is a file name (completed as one).
        bool fileValue = false;
        // Used instead of a command (--help, --version): not in the usage line.
        bool standsAlone = false;

        bool takesValue() const { return !valueName.isEmpty(); }
        bool isFor(FleetPlan::Command command) const;
        // "--name" and, when it has one, "-n".
        QStringList spellings() const;
    };

    static const QList<Option> &all();
    // nullptr for a name the tool does not take.
    static const Option *find(const QString &name);

    // Adds every option to the parser.
    static void addTo(QCommandLineParser *parser);
    // The usage lines of --help and its Options section, each line ending in '\n'.
    static QString usage();
    static QString optionsHelp();
    // An option's help with its default filled in.
    static QString helpOf(const Option &option);
};

#endif // COMMANDOPTIONS_H

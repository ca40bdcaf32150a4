#ifndef FTPREPLYPARSER_H
#define FTPREPLYPARSER_H

// Placeholder; the reply parser arrives with the FTP client.
class FtpReplyParser
{
};

#endif // FTPREPLYPARSER_H

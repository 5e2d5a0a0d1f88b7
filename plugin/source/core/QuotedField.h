#pragma once

#include <string>

/** A value as one field of a line another program reads (the headless host's
    note lines): in double quotes, written as a JSON string is. A listener's
    name is whatever a phone sent, so a quote in it would end the field early
    and a line end or a terminal's control sequence would forge a line or
    repaint the screen of whoever reads the output. Inside the quotes `"` and
    `\` are escaped by a backslash, line ends and tabs are \n, \r and \t, and
    every other control character (C0, DEL, C1) and the two Unicode line
    separators are \u followed by four hex digits. Everything else is kept as
    the UTF-8 it was; a byte that is not UTF-8 is written as \ufffd. */
struct QuotedField
{
    static std::string quote (const std::string& utf8);
};

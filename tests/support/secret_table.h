#pragma once
// Callback URLs whose secret values hold a separator (blank, quote, &, #, %) and arrive
// percent-encoded to different depths, for the tests that read every log line and every
// line on standard output for any piece of such a value.
//
// Each row has a value of its own, "Hq<id>k" + separator + "Tw<id>z"; the two halves
// are what no log may show. Letters and digits are never percent-encoded, so each half
// stands as it is in every encoded form of the value.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport::secrets {

// The nine names whose values the log masks.
inline const std::vector<std::string> NAMES = {"access_token", "id_token", "refresh_token", "resetPassCode", "oid",
                                               "code",         "otp",      "hotp",          "password"};

// Percent-encodes every byte but letters, digits and "-._~".
inline std::string encode_all(std::string_view text) {
    std::string out;
    for (char ch : text) {
        const auto b = static_cast<unsigned char>(ch);
        if ((b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || ch == '-' || ch == '.' ||
            ch == '_' || ch == '~') {
            out += ch;
        } else {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", b);
            out += escaped;
        }
    }
    return out;
}

inline std::string encode_times(std::string text, int times) {
    for (int i = 0; i < times; ++i) text = encode_all(text);
    return text;
}

struct Row {
    std::string name;
    int depth = 0;     // how often "name=value" is encoded on top of the value's own encoding
    bool raw = false;  // the separator stands in the value unencoded (a URL typed or pasted as is)
    char separator = ' ';
    bool fragment = false;  // after "#" rather than "?"
    std::string head, tail;  // the value's two halves
    std::string pair;        // "name=value" as it stands in the URL

    std::string where() const {
        return name + " depth " + std::to_string(depth) + (raw ? " raw" : "") + " separator '" + separator + "' " +
               (fragment ? "fragment" : "query");
    }
    // A sign-in or reset link (the dispatcher and start-up tell which by "oid=").
    std::string app_open() const { return std::string("pelmo://app-open") + (fragment ? "#" : "?") + pair + "&state=s1"; }
    std::string apple() const { return std::string("signinwithapple://cb") + (fragment ? "#" : "?") + pair + "&state=s1"; }
    // A link of this scheme that nothing recognises.
    std::string other() const { return std::string("pelmo://elsewhere") + (fragment ? "#" : "?") + pair + "&state=s1"; }
    // A reset link: "oid=" in the clear ahead of the secret, so it is one at any depth.
    std::string reset() const { return "pelmo://app-open?oid=1&" + pair + "&username=u"; }
};

// Every name x depths 0 (plain), 1, 2, 4 and 6 x each separator x query or fragment, and
// the raw forms of the separators a URL can carry unencoded (blank, quote, %) at depths 0
// and 1.
inline std::vector<Row> rows() {
    std::vector<Row> out;
    int id = 0;
    const auto add = [&](const std::string& name, int depth, bool raw, char separator, bool fragment) {
        Row row;
        row.name = name;
        row.depth = depth;
        row.raw = raw;
        row.separator = separator;
        row.fragment = fragment;
        char number[8];
        std::snprintf(number, sizeof number, "%03d", id++);
        row.head = std::string("Hq") + number + "k";
        row.tail = std::string("Tw") + number + "z";
        const std::string value = row.head + std::string(1, separator) + row.tail;
        if (raw) {
            row.pair = encode_times(name + "=", depth) + value;
        } else {
            row.pair = encode_times(name + "=" + encode_all(value), depth);
        }
        out.push_back(std::move(row));
    };
    for (const std::string& name : NAMES) {
        for (bool fragment : {false, true}) {
            for (int depth : {0, 1, 2, 4, 6}) {
                for (char separator : {' ', '\'', '&', '#', '%'}) add(name, depth, false, separator, fragment);
            }
            for (int depth : {0, 1}) {
                for (char separator : {' ', '\'', '%'}) add(name, depth, true, separator, fragment);
            }
        }
    }
    return out;
}

// The halves of the row's value that `text` shows.
inline std::vector<std::string> leaks(const Row& row, std::string_view text) {
    std::vector<std::string> found;
    for (const std::string& half : {row.head, row.tail}) {
        if (text.find(half) != std::string_view::npos) found.push_back(half);
    }
    return found;
}

}  // namespace testsupport::secrets

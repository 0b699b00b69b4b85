#pragma once
// A model of the terminal the progress board draws on: plays the text and
// the few cursor escapes the board uses, and tells what stays on screen.
// With a number of rows it is a real terminal's height: a line feed on the
// last row scrolls the top line into the scrollback, where the cursor can
// never reach it again.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel::cli::test {

class CTerminalScreen {
public:
    explicit CTerminalScreen(std::size_t rows = 0) : m_nRows(rows) {}

    void Play(std::string_view bytes)
    {
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            const char c = bytes[i];
            if (c == '\x1b') {
                i = Escape(bytes, i);
            } else if (c == '\n') {
                // Raw output: a pty turns "\n" into "\r\n" on the way.
                if (m_nRows > 0 && m_row + 1 >= m_nRows) {
                    if (!m_lines.empty()) {
                        m_scrollback.push_back(m_lines.front());
                        m_lines.erase(m_lines.begin());
                    }
                } else {
                    ++m_row;
                }
                m_col = 0;
            } else if (c == '\r') {
                m_col = 0;
            } else {
                Put(c);
            }
        }
    }

    // Lines on screen, the empty line under the cursor left out.
    std::vector<std::string> Lines() const
    {
        std::vector<std::string> lines = m_lines;
        while (!lines.empty() && lines.back().empty()) {
            lines.pop_back();
        }
        return lines;
    }
    // What scrolled off the top, then what is on screen.
    std::vector<std::string> AllLines() const
    {
        std::vector<std::string> lines = m_scrollback;
        const std::vector<std::string> screen = Lines();
        lines.insert(lines.end(), screen.begin(), screen.end());
        return lines;
    }
    std::size_t Row() const noexcept { return m_row; }
    bool Failed() const noexcept { return m_bFailed; }

private:
    std::size_t Escape(std::string_view bytes, std::size_t start)
    {
        // ESC [ <n> F (to the start of the line n up), ESC [ J (clear to the end)
        std::size_t i = start + 1;
        if (i >= bytes.size() || bytes[i] != '[') {
            m_bFailed = true;
            return start;
        }
        std::size_t count = 0;
        bool hasCount = false;
        for (++i; i < bytes.size() && bytes[i] >= '0' && bytes[i] <= '9'; ++i) {
            count = count * 10 + static_cast<std::size_t>(bytes[i] - '0');
            hasCount = true;
        }
        if (i >= bytes.size()) {
            m_bFailed = true;
            return i;
        }
        if (bytes[i] == 'F') {
            const std::size_t up = hasCount ? count : 1;
            if (up > m_row) {
                m_bFailed = true;  // above the top: lines the board never drew
            }
            m_row = up > m_row ? 0 : m_row - up;
            m_col = 0;
        } else if (bytes[i] == 'J' && !hasCount) {
            if (m_row < m_lines.size()) {
                m_lines[m_row].resize(std::min(m_lines[m_row].size(), m_col));
                m_lines.resize(m_row + 1);
            }
        } else {
            m_bFailed = true;
        }
        return i;
    }

    void Put(char c)
    {
        if (m_lines.size() <= m_row) {
            m_lines.resize(m_row + 1);
        }
        std::string& line = m_lines[m_row];
        if (line.size() <= m_col) {
            line.resize(m_col + 1, ' ');
        }
        line[m_col++] = c;
    }

    std::size_t m_nRows;
    std::vector<std::string> m_lines;
    std::vector<std::string> m_scrollback;
    std::size_t m_row = 0;
    std::size_t m_col = 0;
    bool m_bFailed = false;
};

}  // namespace kestrel::cli::test

#include "cli/TextTable.h"

#include "device/Text.h"

#include <algorithm>

namespace kestrel::cli {

CTextTable::CTextTable(std::ostream& out, std::vector<std::string> header)
    : m_out(out), m_header(std::move(header)), m_widths(m_header.size(), 0)
{
    Widen(m_header);
}

CTextTable::~CTextTable() = default;

void CTextTable::Widen(const std::vector<std::string>& cells)
{
    for (std::size_t i = 0; i + 1 < cells.size() && i < m_widths.size(); ++i) {
        m_widths[i] = std::max(m_widths[i], DisplayWidth(cells[i]));
    }
}

void CTextTable::Write(const std::vector<std::string>& cells)
{
    std::string line;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        line += cells[i];
        if (i + 1 < cells.size()) {
            const std::size_t width = i < m_widths.size() ? m_widths[i] : 0;
            line.append(width - std::min(width, DisplayWidth(cells[i])) + 2, ' ');
        }
    }
    // A last cell left empty leaves no spaces behind.
    line.erase(line.find_last_not_of(' ') + 1);
    m_out << line << '\n';
}

void CTextTable::Add(std::vector<std::string> cells)
{
    Widen(cells);
    if (m_bStarted) {
        Write(cells);
        return;
    }
    m_held.push_back(std::move(cells));
    if (m_held.size() >= MEASURED_ROWS) {
        Finish();
    }
}

void CTextTable::Finish()
{
    if (m_held.empty()) {
        return;
    }
    if (!m_bStarted) {
        Write(m_header);
        m_bStarted = true;
    }
    for (const std::vector<std::string>& cells : m_held) {
        Write(cells);
    }
    m_held.clear();
}

}  // namespace kestrel::cli

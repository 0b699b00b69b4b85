#pragma once
// Rows of text cells in aligned columns under a header, for people. The
// columns are as wide as the widest cell among the first rows (the table
// waits for them before it writes); a wider cell later widens its column
// from that row on. The last column is never padded. Cells are text as
// shown (escaped): their widths are those of a terminal's columns.

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

namespace kestrel::cli {

class CTextTable {
public:
    // How many rows are waited for before the first is written.
    static constexpr std::size_t MEASURED_ROWS = 256;

    CTextTable(std::ostream& out, std::vector<std::string> header);
    ~CTextTable();
    CTextTable(const CTextTable&) = delete;
    CTextTable& operator=(const CTextTable&) = delete;

    void Add(std::vector<std::string> cells);
    // Writes the rows still held; the header only once a row came.
    void Finish();

private:
    void Widen(const std::vector<std::string>& cells);
    void Write(const std::vector<std::string>& cells);

    std::ostream& m_out;
    std::vector<std::string> m_header;
    std::vector<std::size_t> m_widths;
    std::vector<std::vector<std::string>> m_held;
    bool m_bStarted = false;  // the header and the held rows are out
};

}  // namespace kestrel::cli

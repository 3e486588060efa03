/*
 * Turns numeric ids into message texts and cuts texts to the size of a fixed buffer. A lookup asks
 * the installed translator first and falls back to the English table built in here; an id that
 * neither knows gives an empty string. The translator pointer is the one piece of state that
 * changes at run time, and it is atomic because lookups come from any thread. The sized lookup and
 * the formatter both cut by bytes and then drop a character that the cut has split.
 */
#include "server/strings.h"

#include <atomic>
#include <cstdio>
#include <vector>

namespace {

struct string_entry {
    std::uint32_t id;
    // Points to a literal, so it lives as long as the program. A text with conversions, such as
    // 33016 with %s and then %ld, must keep their number, types and order, because printf-style
    // formatting matches its arguments by them.
    const char* text;
};

// Sorted by id.
const string_entry k_english[] = {
    {128, "Pagewell\n\nPagewell\n\n\nPagewell.Document\nPagewell Document"},
    {32771, "Update task settings\nSettings"},
    {32772, "Run task immediately\nRun now"},
    {32774, "Create new task\nCreate"},
    {32775, "Remove task\nRemove"},
    {32777, "Resume task\nResume"},
    {32779, "Print task immediately\nPrint now"},
    {32781, "Pause task\nPause"},
    {33000, "Error"},
    {33002, "Confirm action"},
    {33003, "Error opening help file"},
    {33010, "Remove task, are you sure ?"},
    {33011, "Stop server, are you sure ?"},
    {33012, "Pagewell is already started"},
    {33013, "Error loading project"},
    {33014, "The port must be a number from 0 to 65535"},
    {33015, "\"%s\" must not hold the control character %s"},
    {33016, "The task store %s is in use by the Pagewell server of process %ld"},
    {33017, "The task store %s is in use by another Pagewell server"},
    {33100, "Error reading template file: %s"},
    {33101, "Error reading QUORVEL project file: %s"},
    {33102, "Error connecting to KNV: %s"},
    {33103, "Error writing output document: %s"},
    {33104, "Error loading document for printing: %s"},
    {33105, "Error printing document: %s"},
    {33106, "Error connecting to FTP server %s, user name %s: %s"},
    {33107, "Server %s: cannot change to directory %s: %s"},
    {33108, "Error on FTP server %s: %s"},
    {33109, "Server %s: upload aborted"},
    {33110, "Server %s: error uploading file %s: %s"},
    {33111, "Server %s: error renaming file %s to %s: %s"},
    {33112, "Error connecting to controlling KNV"},
    {33113, "Established connection to controlling KNV"},
    {33114, "Error deleting the stored task %u: error code %d"},
    {33115, "Executable files (*.exe)|*.exe||"},
    {33116, "Error writing .INI file: %s"},
    {33117, "Invalid mail agent name: %s"},
    {33118, "Error starting mail agent: %s, error code %d"},
    {33119, "Mail agent was forcibly terminated because of timeout"},
    {33120, "Mail agent message: %s"},
    {33121, "Mail agent '%s' terminates with error code %d"},
    {33122, "Text files (*.txt)|*.txt|All files (*.*)|*.*||"},
    {33123, "Error reading the task store: %s"},
    {33124, "Error reading KNV %s: %s"},
    {33125, "Stored task %s is not loaded: its value %s holds the control character %s"},
    {33126, "Error running task %s: %s"},
    {33127, "Error in the %s thread: %s"},
    {33128, "Temporary folder %s is open to other users: temporary files go to %s"},
    {33129, "The clock went back by %u seconds: next runs planned again"},
    {33130, "Template %s: %s"},
    {33131, "Error deleting old file %s: %s"},
    {33140, "Error writing the task store: %s"},
    {33141, "The task store is written again: %s"},
    {33142, "Task %u was removed from the task store %s while the server ran: its run values are not stored"},
    {33143, "Task %u is not stored: its changes are lost at the next start (%s)"},
    {33144, "The run sequence number %u is not stored (%s)"},
    {33145, "Error locking the task store %s: %s"},
    {33146, "Cannot write the daily log %s: %s"},
    {33147, "The daily log %s can be written again; %u lines were lost"},
    {33148, "Error copying %s to %s: %s"},
    {33149, "Copied %s to %s after the earlier failure"},
    {33150, "Error writing image file: %s"},
    {33151, "Temporary folder %s cannot be used: %s: temporary files go to %s"},
    {33152, "Error deleting temporary file: %s"},
    {33447, "Template file"},
    {33448, "Destination"},
    {33449, "Generate at"},
    {33450, "Last generated"},
    {33451, "OLE initialization failed.  Make sure that the OLE libraries are the correct version."},
    {33455, "QUORVEL 5"},
    {33456, "HTML files (*.html;*.htm)|*.html;*.htm|All files (*.*)|*.*||"},
    {33457, "Mon\nTue\nWed\nThu\nFri\nSat\nSun"},
    {33458, "Print"},
    {33459, "Export"},
    {33460, "Mail"},
    {33461, "Programs (*)|*||"},
    {57344, "Pagewell"},
    {57345, "Ready"},
    {57664, "Display program information and version\nAbout"},
    {57665, "Quit the program\nExit"},
    {57667, "List help topics\nHelp Contents"},
    {59136, "EXT"},
    {59137, "CAP"},
    {59138, "NUM"},
    {59139, "SCRL"},
    {59140, "OVR"},
    {59141, "REC"},
    {59392, "Show or hide the tool bar\nToggle Toolbar"},
    {59393, "Show or hide the status bar\nToggle Status Bar"},
};

std::atomic<string_translator> g_translator{nullptr};

}  // namespace

// Takes effect with the next lookup. A lookup already under way in another thread may still call
// the previous translator, so that function has to stay callable.
void set_string_translator(string_translator translator) { g_translator.store(translator); }

std::string load_string(std::uint32_t id) {
    // The pointer is read once, so the test and the call use the same function even if another
    // thread sets null in between.
    if (string_translator t = g_translator.load()) {
        // Local to this attempt: what a translator wrote before it returned false is dropped. When
        // it returns true, its text is taken as it is, even an empty one.
        std::string text;
        if (t(id, text)) return text;
    }
    return load_english_string(id);
}

// Lists the built-in table alone, in its order; the translator is not asked.
std::vector<std::uint32_t> string_table_ids() {
    std::vector<std::uint32_t> ids;
    for (const auto& e : k_english) ids.push_back(e.id);
    return ids;
}

std::string load_english_string(std::uint32_t id) {
    std::size_t lo = 0, hi = sizeof k_english / sizeof k_english[0];
    while (lo < hi) {
        std::size_t mid = (lo + hi) / 2;
        // An entry that is too small is ruled out with all before it; otherwise mid stays in the
        // range as a possible match. This holds only while the table is sorted: an entry out of
        // order could be missed.
        if (k_english[mid].id < id)
            lo = mid + 1;
        else
            hi = mid;
    }
    // lo is now the first entry whose id is not below the wanted one, or the table size for an id
    // above the last, hence the bounds test first. For 33001 it stops at 33002, the ids differ and
    // the result is empty.
    if (lo < sizeof k_english / sizeof k_english[0] && k_english[lo].id == id) return k_english[lo].text;
    return std::string();
}

std::string load_string(std::uint32_t id, std::size_t buffer_size) {
    std::string s = load_string(id);
    // buffer_size counts the terminating zero, so 10 keeps at most 9 bytes. Size 0 is handled
    // apart because 0 - 1 would wrap to the largest size and cut nothing.
    truncate_text(s, buffer_size ? buffer_size - 1 : 0);
    return s;
}

namespace {

// Drops an incomplete UTF-8 sequence at the end of s (left there by a byte cut).
void trim_partial_tail(std::string& s) {
    std::size_t k = s.size();
    while (k > 0 && (static_cast<unsigned char>(s[k - 1]) & 0xC0) == 0x80) --k;
    if (k == 0) return;
    unsigned char lead = static_cast<unsigned char>(s[k - 1]);
    // Continuation bytes were skipped above, so a byte below 0xC0 here is ASCII and there is no
    // sequence to complete.
    if (lead < 0xC0) return;
    std::size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    // Example: "a" and the first two bytes of a three-byte character, E2 82, give size 3 and k =
    // 2. The lead E2 needs 3 bytes, 1 + 3 is more than 3, and only "a" is kept.
    if ((k - 1) + need > s.size()) s.resize(k - 1);
}

}  // namespace

void truncate_text(std::string& s, std::size_t max) {
    if (s.size() <= max) return;
    s.resize(max);
    trim_partial_tail(s);
}

std::string format_text_v(const char* format, std::size_t buffer_size, std::va_list args) {
    std::string out;
    if (!format || buffer_size == 0) return out;
    std::vector<char> buf(buffer_size);
    // Returns the length the whole text would have, without the terminating zero, even when the
    // buffer holds less. The call uses up args, so a caller that needs them again must copy them
    // first.
    int n = std::vsnprintf(buf.data(), buf.size(), format, args);
    if (n < 0) return out;
    out.assign(buf.data());
    // With a buffer of 8, n = 7 just fits and n = 8 was cut to 7 bytes. The tail is trimmed only
    // after a cut, so a text that fits is left as formatted.
    if (static_cast<std::size_t>(n) >= buffer_size) trim_partial_tail(out);
    return out;
}

// Test entries for the tick-file loaders, the peer selection and the meeting statistics.
#include "binding/binding.hpp"
#include "io/csv/csv_fields.hpp"
#include "io/csv/csv_reader.hpp"
#include "tick/personalized_peers/meeting.hpp"
#include "tick/personalized_peers/peer_selection.hpp"

using namespace zb::py;

// The test is on whether a value is present, not on the value itself, so a parsed 0.0 comes back
// as 0.0 and not as None.
static PyObject* opt_float(const std::optional<double>& v) { return v ? to_py(*v) : none(); }

// The text becomes the only field of a one-field row and is read twice, once as a float and once
// as an integer. The two results are independent, so one may be None while the other holds a
// number.
ZB_FUNCTION(peer_parse_field, 2, "(float or None, int or None) read from `text` by the field rules.", "text",
            "unused") {
    std::string text;
    if (!call.arg<kind::Str>(0, text)) return nullptr;
    std::vector<std::string> row{text};
    auto f = zb::csv::parse_f64_field(row, 1, 0);
    auto i = zb::csv::parse_i64_field(row, 1, 0);
    return tuple_steal({opt_float(f), i ? to_py(*i) : none()});
}

// Reads the file row by row until the reader reports its end, and adds one list item for each row,
// refused ones included. The items therefore stay in the file's row order, and a test can see
// which row was refused.
ZB_FUNCTION(peer_csv_rows, 1,
            "Rows of a CSV file as lists of bytes, None for a rejected row, (\"unterminated\", line) for a row "
            "whose quote is never closed.",
            "path") {
    std::string path;
    if (!call.arg<kind::Str>(0, path)) return nullptr;
    zb::csv::CsvReader r;
    std::string err;
    // A file that cannot be opened raises before the Python list exists, so there is nothing to
    // release on this path.
    if (!r.open(path, err)) return raise(zb::runtime_error(err));
    PyObject* out = PyList_New(0);
    if (!out) return nullptr;
    std::vector<std::string> row;
    for (;;) {
        std::size_t n = 0;
        auto st = r.next(row, n);
        if (st == zb::csv::RowStatus::End) break;
        // A read error drops the rows gathered so far: the caller gets the exception and no
        // partial list.
        if (st == zb::csv::RowStatus::Error) {
            Py_DECREF(out);
            return raise(zb::runtime_error(r.error_text()));
        }
        PyObject* item;
        if (st == zb::csv::RowStatus::Rejected) {
            item = none();
        } else if (st == zb::csv::RowStatus::Unterminated) {
            // The line number is asked for right after the read that reported the open quote,
            // before next moves the reader on.
            item = tuple_steal({to_py(std::string("unterminated")), to_py(static_cast<uint64_t>(r.row_line()))});
        } else {
            // The row vector is reused from one read to the next, so only its first n strings are
            // taken as this row's fields. They become bytes and not str, so a field that is not
            // valid UTF-8 reaches the test unchanged.
            item = PyList_New(static_cast<Py_ssize_t>(n));
            for (std::size_t k = 0; item && k < n; ++k)
                PyList_SET_ITEM(item, static_cast<Py_ssize_t>(k),
                                PyBytes_FromStringAndSize(row[k].data(), static_cast<Py_ssize_t>(row[k].size())));
        }
        if (!item || PyList_Append(out, item) < 0) {
            Py_XDECREF(item);
            Py_DECREF(out);
            return nullptr;
        }
        // PyList_Append takes its own reference, so the one held here must be given up.
        // PyList_SET_ITEM above is different: it takes over the reference it is given.
        Py_DECREF(item);
    }
    return out;
}

// Each code gives a tuple of its name and two dicts keyed by minute, one for trades and one for
// the book. The fields are plain lists, so tests depend on their order.
ZB_FUNCTION(peer_minute_bars, 2,
            "load_stock_minute_data: per code (code, {minute: 11 trade fields}, {minute: 9 book fields}).", "codes",
            "date") {
    std::vector<std::string> codes;
    int32_t date = 0;
    if (!call.arg<kind::List<kind::Str>>(0, codes) || !call.arg<kind::I32>(1, date)) return nullptr;
    auto r = zb::peers::load_stock_minute_data(codes, date);
    // A loader failure becomes an exception before any Python container is built.
    if (!r.ok()) return raise(r.error());
    PyObject* out = PyList_New(0);
    for (const auto& s : r.value()) {
        PyObject* tr = PyDict_New();
        for (const auto& [m, b] : s.trades) {
            PyObject* k = to_py(m);
            // The 11 trade fields by position: four prices, turnover, volume and trade count, then
            // buy and sell turnover, and last the up and down ticks.
            PyObject* v = list(std::vector<double>{b.open, b.high, b.low, b.close, b.turnover, b.volume, b.trade_count,
                                                   b.buy_turnover, b.sell_turnover, b.up_ticks, b.down_ticks});
            PyDict_SetItem(tr, k, v);
            // PyDict_SetItem keeps references of its own to key and value, so without these two
            // releases each minute would leak both objects.
            Py_DECREF(k);
            Py_DECREF(v);
        }
        PyObject* bk = PyDict_New();
        for (const auto& [m, b] : s.book) {
            PyObject* k = to_py(m);
            // The snapshot count is turned into a double because the nine book fields share one
            // list of floats.
            PyObject* v = list(std::vector<double>{b.open, b.high, b.low, b.last, b.bid_vol1_sum, b.ask_vol1_sum,
                                                   b.bid_vol10_sum, b.ask_vol10_sum, double(b.snapshot_count)});
            PyDict_SetItem(bk, k, v);
            Py_DECREF(k);
            Py_DECREF(v);
        }
        // The tuple takes over tr and bk, so they are not released separately; releasing the item
        // after the append leaves the output list as the owner.
        PyObject* item = tuple_steal({to_py(s.code), tr, bk});
        PyList_Append(out, item);
        Py_DECREF(item);
    }
    return out;
}

// The two flags go straight to the loader. The dict has the same seven keys whatever they are, so
// a test looks for the effect of a flag in the values and not in missing keys.
ZB_FUNCTION(peer_selection_series, 4,
            "load_selection_series: per code a dict of the seven 239-bin series.", "codes", "date", "load_trades",
            "load_book") {
    std::vector<std::string> codes;
    int32_t date = 0;
    bool lt = false, lb = false;
    if (!call.arg<kind::List<kind::Str>>(0, codes) || !call.arg<kind::I32>(1, date) ||
        !call.arg<kind::Bool>(2, lt) || !call.arg<kind::Bool>(3, lb))
        return nullptr;
    auto r = zb::peers::load_selection_series(codes, date, lt, lb);
    if (!r.ok()) return raise(r.error());
    PyObject* out = PyList_New(0);
    for (const auto& s : r.value()) {
        PyObject* d = PyDict_New();
        // Copies one series into a list and stores it under its name. The dict holds its own
        // reference afterwards, so the local one is released.
        auto put = [&](const char* k, const zb::peers::GridSeries& g) {
            PyObject* v = list(std::vector<double>(g.begin(), g.end()));
            PyDict_SetItemString(d, k, v);
            Py_DECREF(v);
        };
        put("ret", s.ret);
        put("volume", s.volume);
        put("volume_ratio", s.volume_ratio);
        put("turnover_ratio", s.turnover_ratio);
        put("buy_ratio", s.buy_ratio);
        put("amplitude", s.amplitude);
        put("book_tilt", s.book_tilt);
        PyList_Append(out, d);
        Py_DECREF(d);
    }
    return out;
}

// The selection method is passed on as text without a check here, so deciding on an unknown name
// is left to the selection itself.
ZB_FUNCTION(peer_select, 4, "select_peer_universe(date, symbol, universe_size, selection_method).", "date", "symbol",
            "universe_size", "selection_method") {
    int32_t date = 0;
    std::string symbol, method;
    uint64_t size = 0;
    if (!call.arg<kind::I32>(0, date) || !call.arg<kind::Str>(1, symbol) || !call.arg<kind::U64>(2, size) ||
        !call.arg<kind::Str>(3, method))
        return nullptr;
    return ret(zb::peers::select_peer_universe(date, symbol, size, method), [](auto&& v) { return list(v); });
}

// Runs on a list of codes from the caller, so the choice of the window can be tested apart from
// the tick data.
ZB_FUNCTION(peer_code_window, 3, "code_window(codes, anchor, size).", "codes", "anchor", "size") {
    std::vector<std::string> codes;
    std::string anchor;
    uint64_t size = 0;
    if (!call.arg<kind::List<kind::Str>>(0, codes) || !call.arg<kind::Str>(1, anchor) || !call.arg<kind::U64>(2, size))
        return nullptr;
    return ret(zb::peers::code_window(codes, anchor, size), [](auto&& v) { return list(v); });
}

// Neither q nor the length of the list is checked here; the kernel's number is handed back as it
// is, so a test on an empty list sees the kernel's own answer.
ZB_FUNCTION(peer_finite_quantile, 2, "finite_quantile(values, q).", "values", "q") {
    std::vector<double> v;
    double q = 0;
    if (!call.arg<kind::List<kind::Float>>(0, v) || !call.arg<kind::Float>(1, q)) return nullptr;
    return to_py(zb::peers::finite_quantile(v, q));
}

// The ranks come back as the kernel gives them, with no filtering or sorting of the input
// beforehand.
ZB_FUNCTION(peer_percentile_ranks, 1, "percentile_ranks(values).", "values") {
    std::vector<double> v;
    if (!call.arg<kind::List<kind::Float>>(0, v)) return nullptr;
    return list(zb::peers::percentile_ranks(v));
}

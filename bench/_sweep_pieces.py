"""The "one piece" roads of the Ctrl-C sweep: inputs made of one huge piece of the unit a function cuts its
work into (one column group, one window as long as the input, one date, one order, one sentence, one run of
equal values), where a look at Ctrl-C once per piece would come only at the end.

A name whose work is cut in pieces has the pseudo-parameter "piece" in the roads table (bench/_sweep_roads.py),
with what its one piece is as the value ("analyze_long_orders": {"piece": ["one order of 8.4e6 trades"]}), and a
case under that road's key in bench/_sweep_cases.py. Every other name has a line here that says why its work has
no piece that can grow with the input, or which case or road (in backquotes) runs the same loop on one piece.
tests/bench/test_ctrl_c_sweep_cover.py checks that every name has one or the other.
"""

PIECE_REASONS = {
    # ---- series, dependence, tables, text, io, engine, module frame ----

    # ---- tick, orderbook, factor, agents ----

}

#!/usr/bin/env python3
"""A plain-Python backtest engine: the reference that the C++ engine is checked against.

It is written from the rules of the backtest engine, not from the C++ code: the literal algorithm with a
snapshot of cash and positions after every fill, a marking of every position at every fill, and cursors that
only move forward. The one liberty it takes is to forget the snapshots that a cursor has passed, which no later
look-up can reach, so that long runs fit in memory.

    backtest_oracle.py SCENARIO.json            runs the scenario, prints the outcome of each step as JSON
    backtest_oracle.py --bench SCENARIO.json    runs it timed (elapsed time), prints {"fills", "fill_seconds", "eod_days",
                                                "eod_seconds", "peak_rss_kb", "nav"} as JSON

Scenario (JSON): "instruments": {symbol: {"multiplier", "margin_ratio", "sec_type"}}, "bars": {symbol:
[[bob_seconds, open, close], ...]}, "request": {"initial_cash", "transaction_ratio", "commission_ratio",
"slippage_ratio", "start", "end" (seconds), "initial_positions": [position]}, "steps": [{"op": "orders",
"orders": [order]}, {"op": "eod", "date": seconds}, {"op": "finish"}]. Orders carry "symbol", "side",
"position_effect", "volume", "price", "created" (seconds) and optionally "order_style", "value",
"filled_commission". All times are UTC seconds.
"""

import bisect
import json
import math
import resource
import struct
import sys
import time

DAY = 86400
SQRT_250 = 15.811388300841896
FUTURE_EXCHANGES = ("CFFEX", "SHFE", "DCE", "CZCE", "INE")
SIDE_NAMES = {1: "买入", 2: "卖出"}
EFFECT_NAMES = {1: "开仓", 2: "平仓", 3: "平今", 4: "平昨"}
TEXT = {2: "资金不足", 3: "仓位不足", 6: "委托代码不正确", 7: "委托量不正确", 8: "委托价不正确"}


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def day_start(t):
    return (t // DAY) * DAY


def end_of_day(t):
    # The last instant of t's UTC day. The scenario's times are whole seconds, so the last second of the day
    # compares with them as midnight less a nanosecond does.
    return day_start(t) + DAY - 1


def weekday(t):
    return (t // DAY + 4) % 7 in (1, 2, 3, 4, 5)


def is_future(symbol):
    parts = symbol.split(".")
    return len(parts) == 2 and parts[0] in FUTURE_EXCHANGES


class Series:
    """A list ascending by time with a cursor that only moves forward (the last element not after t)."""

    def __init__(self, items, key):
        self.items = items
        self.key = key
        self.i = -1

    def le(self, t):
        if not self.items:
            return None
        j = 0 if self.i < 0 else self.i
        while j < len(self.items) and not (self.key(self.items[j]) > t):
            self.i = j
            j += 1
        return None if self.i < 0 else self.items[self.i]

    def forget_passed(self):
        if self.i > 0:
            del self.items[: self.i]
            self.i = 0


class Engine:
    def __init__(self, scenario):
        self.inst = scenario["instruments"]
        self.all_bars = {s: [tuple(b) for b in bars] for s, bars in scenario["bars"].items()}
        r = dict(scenario["request"])
        if not (0 < r["transaction_ratio"] <= 1):
            r["transaction_ratio"] = 1.0
        self.r = r
        self.cash = {k: 0.0 for k in ("nav", "pnl", "fpnl", "frozen", "available", "cum_inout", "cum_trade",
                                      "cum_pnl", "cum_commission", "last_trade", "last_pnl", "last_commission")}
        self.positions = {}
        opening = 0.0
        for p in r.get("initial_positions", []):
            p = dict(p)
            for k in ("volume", "volume_today", "available", "available_today"):
                p.setdefault(k, 0)
            for k in ("vwap", "amount", "price", "fpnl", "cost"):
                p.setdefault(k, 0.0)
            opening += p["cost"]
            key = "%s.%d" % (p["symbol"], p["side"])
            self.positions.pop(key, None)
            self.positions[key] = p
        self.cash["cum_inout"] = r["initial_cash"] + opening
        self.cash["nav"] = opening + r["initial_cash"]
        self.cash["available"] = r["initial_cash"]
        self.ind = {k: 0.0 for k in ("pnl_ratio", "pnl_ratio_annual", "sharp_ratio", "max_drawdown",
                                     "risk_ratio", "win_ratio", "calmar_ratio")}
        for k in ("open_count", "close_count", "win_count", "lose_count"):
            self.ind[k] = 0
        self.trans = Series([(-62135596800, dict(self.cash), {})], key=lambda item: item[0])
        self.dbars = {}
        self.bobs = {}
        self.begin = self.current = r["start"]
        self.end = r["end"]
        self.orders = []
        self.order_times = []
        self.logs = [{"level": "INFO", "msg": "Start backtest...", "created": r["start"]}]
        self.points = []
        self.progress = 0.0
        self.fills = 0

    # --- arithmetic ---------------------------------------------------------------------------------------

    def amount(self, s, v, p):
        i = self.inst.get(s)
        return v * p * i["multiplier"] if i else 0.0

    def cost(self, s, v, p):
        i = self.inst.get(s)
        return v * p * i["multiplier"] * i["margin_ratio"] if i else 0.0

    def pnl(self, s, v, p, vwap, side):
        i = self.inst.get(s)
        if not i:
            return 0.0
        return (p - vwap) * v * i["multiplier"] * (1 if side == 1 else -1)

    def mark(self, p):
        series = self.dbars.get(p["symbol"])
        if p["volume"] > 0 and series is not None:
            bar = series.le(self.current)
            if bar is not None:
                p["fpnl"] = self.pnl(p["symbol"], p["volume"], bar[2], p["vwap"], p["side"])

    def cash_fpnl(self):
        total = 0.0
        for p in self.positions.values():
            self.mark(p)
            total += p["fpnl"]
        return total

    def available(self, c):
        fut = 0.0
        for p in self.positions.values():
            if is_future(p["symbol"]):
                fut += p["fpnl"]
        return fut + c["cum_inout"] + c["cum_pnl"] - c["cum_commission"] - c["frozen"]

    # --- bars -------------------------------------------------------------------------------------------

    def load(self, symbol, start):
        first, last = start // DAY, self.r["end"] // DAY
        bars = [b for b in self.all_bars.get(symbol, []) if first <= b[0] // DAY <= last]
        self.dbars[symbol] = Series(bars, key=lambda b: b[0])
        self.bobs[symbol] = [b[0] for b in bars]
        if bars:
            if bars[0][0] < self.begin:
                self.begin = bars[0][0]
            if bars[-1][0] > self.end:
                self.end = bars[-1][0]

    # --- one order --------------------------------------------------------------------------------------

    def size_order(self, o, held_pos):
        """The order's volume by its style (volume, value) at its own price; None when sizing fails."""
        i = self.inst[o["symbol"]]
        x = o["price"]
        if not x > 0:
            return None
        style = o.get("order_style", 1)
        if style == 2:
            units = math.floor(o["value"] / x / i["margin_ratio"] / i["multiplier"])
            if i["sec_type"] in (1, 2):
                odd = units % 100
                if o["position_effect"] == 1:
                    units -= odd
                elif odd:
                    held = held_pos["volume"] if held_pos else 0
                    today = held_pos["volume_today"] if held_pos else 0
                    units = units - odd + (held - min(max(today, 0), held)) % 100
            o["volume"] = units
        return True

    def reject(self, o, reason, detail):
        o["status"] = 8
        o["ord_rej_reason"] = reason
        o["ord_rej_reason_detail"] = detail

    def place(self, o):
        o = dict(o)
        o.setdefault("status", 0)
        o.setdefault("ord_rej_reason", 0)
        o.setdefault("ord_rej_reason_detail", "")
        o.setdefault("filled_volume", 0)
        o.setdefault("filled_vwap", 0.0)
        o.setdefault("filled_amount", 0.0)
        o.setdefault("filled_commission", 0.0)
        sym, side, eff, t = o["symbol"], o["side"], o["position_effect"], o["created"]
        if sym not in self.dbars:
            self.load(sym, t)
        series = self.dbars[sym]
        if o["price"] == 0 and series.items:
            k = bisect.bisect_left(self.bobs[sym], t)
            o["price"] = series.items[k][1] if k < len(series.items) else series.items[-1][2]

        rejected = False

        def rej(reason, detail):
            nonlocal rejected
            self.reject(o, reason, detail)
            rejected = True

        while True:
            if sym not in self.inst:
                rej(6, TEXT[6])
                break
            pside = o.get("position_side", 0)
            if pside == 0:
                pside = side if eff == 1 else {1: 2, 2: 1}.get(side, 0)
                if eff == 1 and side not in (1, 2):
                    pside = 0
            held = self.positions.get("%s.%d" % (sym, pside))
            if self.size_order(o, held) is None:
                rej(999, "failed to adjust order by its style")
            if side not in (1, 2):
                rej(999, "委托方向不正确: side=%d" % side)
                break
            if eff < 1 or eff > 4:
                rej(999, "开平标志不正确: position_effect=%d" % eff)
                break
            v = o["volume"]
            if v <= 0:
                rej(7, TEXT[7])
                break
            st = self.inst[sym]["sec_type"]
            if eff == 1 and ((st == 1 and v % 100 != 0) or (st == 5 and v > 10)):
                rej(7, TEXT[7])
                break
            if o["price"] < 0:
                rej(8, TEXT[8])
                break
            if eff != 1:
                opp = self.positions.get("%s.%d" % (sym, {1: 2, 2: 1}.get(side, 0)))
                a = 0
                if opp is not None:
                    a = opp["volume_today"] if eff == 3 else (
                        opp["volume"] - opp["volume_today"] if eff == 4 else opp["volume"])
                if opp is None or a < v:
                    rej(3, "%s 可用=%d" % (TEXT[3], a))
                break
            if self.cost(sym, v, o["price"]) > self.cash["available"]:
                rej(2, "%s 可用=%.3f" % (TEXT[2], self.cash["available"]))
            break

        if rejected:
            if o["volume"] != 0:
                self.logs.append({"level": "WARN", "created": t, "msg": "%s/%s %s 数量=%d, 价格=%.3f: %s" % (
                    SIDE_NAMES.get(side, ""), EFFECT_NAMES.get(eff, ""), sym, o["volume"], o["price"],
                    o["ord_rej_reason_detail"])})
            return o, None

        r, c = self.r, self.cash
        key_side = side if eff == 1 else {1: 2, 2: 1}[side]
        key = "%s.%d" % (sym, key_side)
        F = math.ceil(o["volume"] * r["transaction_ratio"])
        X = (1 + r["slippage_ratio"]) * o["price"] if side == 1 else (1 - r["slippage_ratio"]) * o["price"]
        o["status"] = 3
        o["filled_vwap"] = X
        o["filled_volume"] = F
        o["filled_amount"] = self.amount(sym, F, X)
        p = self.positions.get(key)
        if eff == 1:
            if p is not None:
                p["volume"] += F
                p["volume_today"] += F
                p["available"] = p["volume"]
                p["available_today"] = p["volume_today"]
                p["amount"] += F * X
                p["vwap"] = p["amount"] / p["volume"] if p["volume"] != 0 else X
                p["cost"] = self.cost(sym, p["volume"], p["vwap"])
                self.mark(p)
            else:
                p = {"symbol": sym, "side": side, "volume": F, "volume_today": F, "available": F,
                     "available_today": F, "amount": F * X, "vwap": X, "cost": self.cost(sym, F, X),
                     "price": 0.0, "fpnl": 0.0}
                self.positions[key] = p
            c["last_pnl"] = 0.0
        else:
            if eff == 2:
                if F < p["volume"]:
                    p["volume"] -= F
                    p["volume_today"] = p["volume_today"] - F if F < p["volume_today"] else 0
                else:
                    p["volume"] = p["volume_today"] = 0
            elif eff == 3:
                m = min(F, p["volume_today"])
                p["volume"] -= m
                p["volume_today"] -= m
            else:
                p["volume"] -= min(F, p["volume"] - p["volume_today"])
            p["available"] = p["volume"]
            p["available_today"] = p["volume_today"]
            p["amount"] = p["volume"] * p["vwap"]
            p["cost"] = self.cost(sym, p["volume"], p["vwap"])
            self.mark(p)
            c["last_pnl"] = self.pnl(sym, F, X, p["vwap"], p["side"])
            if p["volume"] < 1:
                del self.positions[key]
        c["frozen"] = sum_in_order(q["cost"] for q in self.positions.values())
        c["last_trade"] = self.amount(sym, F, X)
        if o["filled_commission"] > 0:
            c["last_commission"] = o["filled_commission"]
        else:
            c["last_commission"] = r["commission_ratio"] * c["last_trade"]
            o["filled_commission"] = c["last_commission"]
        c["cum_pnl"] += c["last_pnl"]
        c["cum_commission"] += c["last_commission"]
        c["cum_trade"] += c["last_trade"]
        c["fpnl"] = self.cash_fpnl()
        c["available"] = self.available(c)
        c["nav"] = c["cum_pnl"] + c["cum_inout"] + c["fpnl"] - c["cum_commission"]
        c["pnl"] = c["nav"] - c["cum_inout"]

        self.orders.append(o)
        self.order_times.append(t)
        self.trans.items.append((t, dict(c), {k: dict(q) for k, q in self.positions.items()}))
        self.fills += 1
        ind = self.ind
        if eff == 1:
            ind["open_count"] += 1
        else:
            ind["close_count"] += 1
            if c["last_pnl"] > 0:
                ind["win_count"] += 1
            else:
                ind["lose_count"] += 1
            ind["win_ratio"] = ind["win_count"] / ind["close_count"]
        ind["pnl_ratio"] = divide(c["pnl"], c["cum_inout"])
        ind["risk_ratio"] = divide(c["frozen"], c["nav"])
        return o, dict(p, key=key)

    # --- days -------------------------------------------------------------------------------------------

    def walk(self, until):
        computed = False
        while not (self.current > until):
            if weekday(self.current):
                utc, C, snap = self.trans.le(end_of_day(self.current))
                self.trans.forget_passed()
                positions = []
                fpnl = 0.0
                for q in snap.values():
                    q = dict(q)
                    series = self.dbars.get(q["symbol"])
                    if series is not None:
                        bar = series.le(self.current)
                        if bar is not None:
                            q["fpnl"] = self.pnl(q["symbol"], q["volume"], bar[2], q["vwap"], q["side"])
                            q["price"] = bar[2]
                            q["amount"] = self.cost(q["symbol"], q["volume"], bar[2])
                    fpnl += q["fpnl"]
                    positions.append(q)
                nav = C["cum_pnl"] + C["cum_inout"] + fpnl - C["cum_commission"]
                pnl = nav - C["cum_inout"]
                lo = bisect.bisect_left(self.order_times, self.current)
                hi = bisect.bisect_left(self.order_times, self.current + DAY)
                buy = sell = commission = 0.0
                for od in self.orders[lo:hi]:
                    if od["position_effect"] == 1:
                        buy += od["filled_amount"]
                    else:
                        sell += od["filled_amount"]
                    commission += od["filled_commission"]
                self.points.append({
                    "pnl_ratio": divide(pnl, C["cum_inout"]), "pnl": pnl, "fpnl": fpnl, "frozen": C["frozen"],
                    "cash": C["cum_pnl"] + C["cum_inout"] - C["frozen"] - C["cum_commission"], "nav": nav,
                    "cum_pnl": nav - self.points[-1]["nav"] if self.points else pnl, "cum_buy": buy,
                    "cum_sell": sell, "cum_commission": commission, "created": self.current,
                    "positions": positions})
                self.cash["available"] = self.available(C)
                self.cash["fpnl"] = self.cash_fpnl()
                computed = True
            self.current += DAY
        if not computed:
            return False
        pts = self.points
        ind = self.ind
        ind["pnl_ratio"] = pts[-1]["pnl_ratio"]
        days = (pts[-1]["created"] - pts[0]["created"]) // DAY
        ind["pnl_ratio_annual"] = pts[-1]["pnl_ratio"] / (1 + days) * 365
        steps = [pts[0]["pnl_ratio"]] + [pts[k]["pnl_ratio"] - pts[k - 1]["pnl_ratio"] for k in range(1, len(pts))]
        ind["sharp_ratio"] = sharpe(steps)
        ind["max_drawdown"] = max_drawdown([p["nav"] for p in pts])
        if ind["max_drawdown"] != 0:
            ind["calmar_ratio"] = ind["pnl_ratio_annual"] / ind["max_drawdown"]
        for k in ("pnl", "fpnl", "nav"):
            self.cash[k] = pts[-1][k]
        return True

    def eod(self, date):
        if not self.walk(date):
            return {"empty": True}
        span = self.end - self.begin
        self.progress = f32((date - self.begin) / span) if span > 0 else (0.0 if date < self.end else 1.0)
        for p in self.positions.values():
            p["volume_today"] = 0
            p["available_today"] = 0
        return {"progress": self.progress, "cash": self.cash_out(), "indicator": self.ind_out(),
                "point": point_out(self.points[-1]), "positions": [pos_out(p) for p in self.positions.values()]}

    def finish(self):
        self.walk(end_of_day(self.end))
        self.logs.append({"level": "INFO", "msg": "End of backtest...", "created": self.r["end"]})
        return {"cash": self.cash_out(), "indicator": self.ind_out(), "progress": 1.0,
                "orders": [order_out(o) for o in self.orders], "logs": self.logs,
                "points": [point_out(p) for p in self.points]}

    def cash_out(self):
        return dict(self.cash)

    def ind_out(self):
        return dict(self.ind)


def divide(a, b):
    if b == 0:
        return math.nan if a == 0 or math.isnan(a) else math.copysign(math.inf, a) * (1 if b >= 0 else -1)
    return a / b


def sum_in_order(values):
    total = 0.0
    for v in values:
        total += v
    return total


def sharpe(steps):
    n = len(steps)
    if n < 2 or all(s == steps[0] for s in steps):
        return 0.0
    mean = sum_in_order(steps) / n
    var = sum_in_order((s - mean) ** 2 for s in steps) / (n - 1)
    sd = math.sqrt(var)
    if sd == 0:
        return 0.0
    return mean / sd * SQRT_250


def max_drawdown(values):
    if len(values) < 2:
        return 0.0
    peak = values[0]
    best_peak, best_trough = values[0], values[0]

    def fall(p, v):
        return (p - v) / p if p != 0 else 0.0

    for v in values[1:]:
        if not (v < peak):
            peak = v
        elif fall(peak, v) > fall(best_peak, best_trough):
            best_peak, best_trough = peak, v
    return fall(best_peak, best_trough)


POSITION_FIELDS = ("symbol", "side", "volume", "volume_today", "available", "available_today", "vwap", "amount",
                   "price", "fpnl", "cost")
ORDER_FIELDS = ("symbol", "side", "position_effect", "volume", "price", "status", "ord_rej_reason",
                "ord_rej_reason_detail", "filled_volume", "filled_vwap", "filled_amount", "filled_commission")


def pos_out(p):
    return {k: p.get(k, 0) for k in POSITION_FIELDS}


def order_out(o):
    return {k: o.get(k, 0) for k in ORDER_FIELDS}


def point_out(p):
    out = {k: v for k, v in p.items() if k != "positions"}
    out["positions"] = [pos_out(q) for q in p["positions"]]
    return out


def run(scenario):
    engine = Engine(scenario)
    out = []
    for step in scenario["steps"]:
        if step["op"] == "orders":
            orders, touched, any_fill = [], {}, False
            for o in step["orders"]:
                placed, pos = engine.place(o)
                orders.append(order_out(placed))
                if pos is not None:
                    any_fill = True
                    touched[pos["key"]] = pos_out(pos)
            out.append({"orders": orders, "cash": engine.cash_out() if any_fill else None,
                        "positions": list(touched.values())})
        elif step["op"] == "eod":
            out.append(engine.eod(step["date"]))
        else:
            out.append(engine.finish())
    return out


def bench(scenario):
    engine = Engine(scenario)
    fill_seconds = eod_seconds = 0.0
    eod_days = 0
    for step in scenario["steps"]:
        start = time.perf_counter()
        if step["op"] == "orders":
            for o in step["orders"]:
                engine.place(o)
            fill_seconds += time.perf_counter() - start
        elif step["op"] == "eod":
            before = len(engine.points)
            engine.eod(step["date"])
            eod_days += len(engine.points) - before
            eod_seconds += time.perf_counter() - start
        else:
            before = len(engine.points)
            engine.finish()
            eod_days += len(engine.points) - before
            eod_seconds += time.perf_counter() - start
    return {"fills": engine.fills, "fill_seconds": fill_seconds, "eod_days": eod_days, "eod_seconds": eod_seconds,
            "peak_rss_kb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss, "nav": engine.cash["nav"]}


def main(argv):
    timed = len(argv) > 1 and argv[1] == "--bench"
    path = argv[2] if timed else argv[1]
    with open(path, encoding="utf-8") as f:
        scenario = json.load(f)
    result = bench(scenario) if timed else run(scenario)
    json.dump(result, sys.stdout, ensure_ascii=False)
    sys.stdout.write("\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

#!/usr/bin/env bash
# The examples for many PCs: the scrape configuration passes promtool's check, the Grafana dashboard is
# JSON and every query in it is PromQL that promtool accepts (as recording rules, with the dashboard's
# PC variable filled in).
#   exporter_examples.sh PACKAGING_DIR
set -euo pipefail
dir=$(realpath "$1")
command -v promtool >/dev/null || { echo "promtool is not installed"; exit 77; }
work=$(mktemp -d /tmp/kivo-examples.XXXXXX)
trap 'rm -rf "$work"' EXIT
promtool check config "$dir/prometheus/kivo-scrape.yml"
python3 - "$dir/grafana/kivo-dashboard.json" "$work/rules.yml" <<'PY'
import json, sys
dash = json.load(open(sys.argv[1]))
exprs = [t["expr"] for p in dash["panels"] for t in p.get("targets", [])]
assert len(exprs) >= 8, exprs
for family in ("kivo_power_watts", "kivo_energy_joules_total", "kivo_plan_energy_joules_total",
               "kivo_sleep_seconds_total", "kivo_off_seconds_total", "kivo_plan_saving_level"):
    assert any(family in e for e in exprs), family
with open(sys.argv[2], "w") as out:
    out.write("groups:\n  - name: dashboard\n    rules:\n")
    for i, e in enumerate(exprs):
        out.write("      - record: kivo:dashboard_%d\n        expr: %s\n" % (i, json.dumps(e.replace("$instance", ".*"))))
PY
promtool check rules "$work/rules.yml"

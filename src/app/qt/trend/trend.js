// The trend view's script: asks the program (web channel object "trend") for the
// chosen entries over the shown window as one column per pixel (the lowest and
// highest "ok" value of each column, null where the entry was not "ok", and the
// column's state), and draws them with uPlot, each entry on its own scale. Live, the
// window ends now and moves on every second; paused, zoomed (drag over the chart, or
// the wheel), moved (arrows) or showing an opened recording, it stays. The values
// and states under the cursor are listed beside the chart; a click on the chart
// lists the captured exchanges behind the point of the entry nearest the cursor.
"use strict";

var SPANS = [[60000, "1 min"], [300000, "5 min"], [600000, "10 min"], [1800000, "30 min"], [3600000, "1 h"],
             [14400000, "4 h"], [28800000, "8 h"]];
var COLOURS = ["#1f77b4", "#d62728", "#2ca02c", "#ff7f0e", "#9467bd", "#8c564b",
               "#e377c2", "#7f7f7f", "#bcbd22", "#17becf"];

// Entries asked for in one call.
var PART = 8;
var bridge = null;
var view = {
  span: 600000, live: true, from: 0, to: 0, clockOffset: 0,
  status: null, data: null, chart: null, chartKey: "", focus: -1, lastDrawMs: 0
};

function $(id) { return document.getElementById(id); }

function ask(name, args) {
  return new Promise(function (resolve) {
    bridge[name].apply(bridge, args.concat([resolve]));
  });
}

function now() { return Date.now() + view.clockOffset; }

function showMessage(text) { $("message").textContent = text || ""; }

// The status: entries, recorder, opened recording.
function takeStatus(text) {
  var status = JSON.parse(text);
  if (status.error !== undefined && status.entries === undefined) {
    showMessage(status.error);
    return false;
  }
  view.status = status;
  view.clockOffset = status.now - Date.now();
  if (document.activeElement !== $("entries"))
    $("entries").value = status.entries.join("|");
  var rec = $("record");
  rec.textContent = status.recording ? "Stop recording" : "Record";
  rec.className = status.recording ? "on" : "";
  rec.title = status.recording ? "Recording to " + status.recording : "Record the entries shown";
  $("source").textContent = status.opened ? "Recording: " + status.opened : (view.live ? "Live" : "Paused");
  showMessage(status.error);
  return true;
}

function reload() {
  return ask("status", []).then(function (text) {
    takeStatus(text);
    if (view.status.opened)
      showRecordingEnd();
    return refresh();
  });
}

function showRecordingEnd() {
  view.live = false;
  view.to = view.status.last + 1;
  view.from = Math.max(view.status.first, view.to - view.span);
  if (view.to - view.from < 1000)
    view.from = view.to - 1000;
}

function plotWidth() {
  var w = view.chart ? view.chart.bbox.width / devicePixelRatio : $("chart").clientWidth - 120;
  return Math.max(10, Math.min(4000, Math.round(w)));
}

function refresh() {
  if (view.live) {
    view.to = now();
    view.from = view.to - view.span;
  }
  var from = view.from, to = view.to, width = plotWidth();
  var count = view.status ? view.status.entries.length : 0, parts = [];
  // In parts of a few entries: the channel carries small answers much faster.
  for (var first = 0; first < Math.max(count, 1); first += PART)
    parts.push(ask("window", [from, to, width, first, PART]));
  return Promise.all(parts).then(function (texts) {
    var t0 = performance.now();
    var data = null;
    texts.forEach(function (text) {
      var part = JSON.parse(text);
      if (!data)
        data = part;
      else
        data.entries = data.entries.concat(part.entries);
      data.states = part.states.length > data.states.length ? part.states : data.states;
    });
    view.data = data;
    draw();
    view.lastDrawMs = performance.now() - t0;
  });
}

// Two points per column (its start and middle): its lowest and its highest value.
function chartData(data) {
  var w = data.width, step = (data.to - data.from) / w;
  var x = new Array(2 * w);
  for (var c = 0; c < w; c++) {
    x[2 * c] = data.from + c * step;
    x[2 * c + 1] = data.from + (c + 0.5) * step;
  }
  var out = [x];
  data.entries.forEach(function (e) {
    var y = new Array(2 * w);
    for (var c = 0; c < w; c++) {
      y[2 * c] = e.min[c];
      y[2 * c + 1] = e.max[c];
    }
    out.push(y);
  });
  return out;
}

function chartOptions(data) {
  var el = $("chart");
  var series = [{}], scales = {x: {time: true}}, axes = [{}];
  data.entries.forEach(function (e, i) {
    var key = "e" + i;
    scales[key] = {auto: true};
    series.push({label: e.entry, scale: key, stroke: COLOURS[i % COLOURS.length], width: 1.5,
                 spanGaps: false, points: {show: false}});
    if (i < 2)
      axes.push({scale: key, side: i === 0 ? 3 : 1, stroke: COLOURS[i], grid: {show: i === 0}});
  });
  return {
    width: Math.max(200, el.clientWidth), height: Math.max(150, el.clientHeight - 4),
    ms: 1, series: series, scales: scales, axes: axes, legend: {show: false},
    cursor: {drag: {x: true, y: false}, focus: {prox: 24}},
    focus: {alpha: 0.4},
    hooks: {
      setSelect: [zoomToSelection],
      setCursor: [function (u) { readout(u.cursor.idx); }],
      setSeries: [function (u, i) { view.focus = i == null ? -1 : i - 1; }]
    }
  };
}

function draw() {
  var data = view.data;
  var key = data.entries.map(function (e) { return e.entry; }).join("|");
  var rows = chartData(data);
  if (!view.chart || view.chartKey !== key) {
    if (view.chart)
      view.chart.destroy();
    view.chart = new uPlot(chartOptions(data), rows, $("chart"));
    view.chart.over.addEventListener("click", showExchanges);
    view.chartKey = key;
  } else {
    view.chart.setData(rows, false);
  }
  view.chart.setScale("x", {min: data.from, max: data.to});
  $("source").textContent = view.status && view.status.opened ? "Recording: " + view.status.opened
                                                             : (view.live ? "Live" : "Paused");
  readout(view.chart.cursor.idx);
}

// The column at a time of the data shown.
function columnAt(t) {
  var d = view.data;
  if (!d || t < d.from || t >= d.to)
    return -1;
  return Math.floor((t - d.from) * d.width / (d.to - d.from));
}

// What the entry showed in the column of time t: {min, max, state}.
function valueAt(entry, t) {
  var d = view.data, c = columnAt(t);
  if (c < 0)
    return null;
  for (var i = 0; i < d.entries.length; i++)
    if (d.entries[i].entry === entry)
      return {min: d.entries[i].min[c], max: d.entries[i].max[c], state: d.states[d.entries[i].state[c]]};
  return null;
}

function valueText(min, max) {
  if (min === null)
    return "";
  return min === max ? String(min) : min + " \u2026 " + max;
}

function readout(idx) {
  var d = view.data, table = $("readout");
  if (!d)
    return;
  var c = idx == null ? d.width - 1 : idx >> 1;
  var t = d.from + (c + 0.5) * (d.to - d.from) / d.width;
  $("cursor").textContent = new Date(t).toLocaleString() + (idx == null ? " (last)" : "");
  var html = "";
  d.entries.forEach(function (e, i) {
    var state = d.states[e.state[c]];
    html += "<tr><td class='swatch' style='background:" + COLOURS[i % COLOURS.length] + "'></td><td>" +
            escapeHtml(e.entry) + "</td><td>" + escapeHtml(valueText(e.min[c], e.max[c])) +
            "</td><td class='" + (state === "ok" ? "" : "notok") + "'>" + escapeHtml(state) + "</td></tr>";
  });
  table.innerHTML = html;
}

function escapeHtml(text) {
  return String(text).replace(/[&<>"']/g, function (ch) {
    return {"&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;"}[ch];
  });
}

function zoomToSelection(u) {
  if (u.select.width < 3)
    return;
  var from = u.posToVal(u.select.left, "x"), to = u.posToVal(u.select.left + u.select.width, "x");
  u.setSelect({left: 0, width: 0, top: 0, height: 0}, false);
  view.live = false;
  view.from = Math.round(from);
  view.to = Math.round(to);
  refresh();
}

function zoomBy(factor, centre) {
  var span = Math.max(1000, Math.min(8 * 3600000, (view.to - view.from) * factor));
  view.live = false;
  view.from = Math.round(centre - (centre - view.from) * span / (view.to - view.from));
  view.to = view.from + Math.round(span);
  refresh();
}

function move(direction) {
  var span = view.to - view.from;
  view.live = false;
  view.from += direction * Math.round(span / 2);
  view.to = view.from + span;
  refresh();
}

// The exchanges behind the point under the cursor, of the entry nearest to it.
function showExchanges() {
  var u = view.chart, d = view.data;
  if (!u || !d || u.cursor.idx == null || !d.entries.length)
    return;
  var c = u.cursor.idx >> 1;
  var entry = d.entries[view.focus >= 0 ? view.focus : 0].entry;
  var t = Math.round(d.from + (c + 1) * (d.to - d.from) / d.width);
  ask("exchanges", [entry, t]).then(function (text) {
    var list = JSON.parse(text), out = "Exchanges of " + entry + " up to " + new Date(t).toLocaleTimeString() + ":\n";
    if (!list.length)
      out += "none captured (start a capture in the developer panel's Link view, or MODBUS_CAPTURE=1)";
    list.forEach(function (e) {
      out += "\n" + e.time + " " + e.outcome + (e.latency_ms === null ? "" : " " + e.latency_ms + " ms") +
             "\n> " + e.request + "\n< " + e.answer + "\n";
    });
    $("wire").textContent = out;
    view.exchanges = list;
  });
}

function setUp() {
  SPANS.forEach(function (s) {
    var option = document.createElement("option");
    option.value = s[0];
    option.textContent = s[1];
    $("span").appendChild(option);
  });
  $("span").value = String(view.span);
  $("span").onchange = function () {
    view.span = Number($("span").value);
    if (!view.live) {
      view.from = view.to - view.span;
    }
    refresh();
  };
  $("pause").onclick = function () {
    if (view.status && view.status.opened)
      return;
    view.live = !view.live;
    $("pause").textContent = view.live ? "Pause" : "Go on";
    refresh();
  };
  $("back").onclick = function () { move(-1); };
  $("forward").onclick = function () { move(1); };
  $("zoomout").onclick = function () {
    if (view.status && view.status.opened)
      showRecordingEnd();
    else
      view.from = view.to - view.span;
    refresh();
  };
  $("live").onclick = function () {
    view.live = true;
    $("pause").textContent = "Pause";
    ask("closeRecording", []).then(takeStatus).then(refresh);
  };
  $("record").onclick = function () {
    ask("record", [!(view.status && view.status.recording)]).then(takeStatus);
  };
  $("open").onclick = function () {
    ask("openRecording", []).then(function (text) {
      if (takeStatus(text) && view.status.opened) {
        showRecordingEnd();
        refresh();
      }
    });
  };
  $("entries").onchange = function () {
    ask("setEntries", [$("entries").value]).then(takeStatus).then(refresh);
  };
  $("chart").addEventListener("wheel", function (ev) {
    if (!view.chart)
      return;
    ev.preventDefault();
    var centre = view.chart.posToVal(ev.offsetX, "x");
    zoomBy(ev.deltaY > 0 ? 1.25 : 0.8, isFinite(centre) ? centre : (view.from + view.to) / 2);
  });
  document.addEventListener("keydown", function (ev) {
    if (ev.target === $("entries"))
      return;
    if (ev.key === "ArrowLeft")
      move(-1);
    else if (ev.key === "ArrowRight")
      move(1);
    else if (ev.key === " ")
      $("pause").click();
  });
  window.addEventListener("resize", function () {
    if (view.chart) {
      view.chart.setSize({width: $("chart").clientWidth, height: $("chart").clientHeight - 4});
      refresh();
    }
  });
  setInterval(function () { if (view.live) refresh(); }, 1000);
}

// For the program and its tests: reload (the entries were chosen anew), refresh, the
// data shown and what an entry showed at a time.
window.trendView = {
  reload: reload, refresh: refresh, valueAt: valueAt, zoomBy: zoomBy, move: move,
  showExchanges: showExchanges,
  get view() { return view; }
};

setUp();
new QWebChannel(qt.webChannelTransport, function (channel) {
  bridge = channel.objects.trend;
  reload();
});

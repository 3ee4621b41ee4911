// The trend view's script: reads the chosen entries over the shown window as one
// column per pixel from the program (webhmi://trend/columns, bytes laid out as
// EncodeTrendColumns of trendstore.h says: the lowest and highest "ok" value of each
// column, NaN where the entry was not "ok", and the column's state), takes them as
// typed arrays in place and draws them with uPlot, each entry on its own scale. Live,
// the window ends now and moves on every second, asking only for the columns that
// are new or were not complete; paused, zoomed (drag over the chart, or the wheel),
// moved (arrows) or showing an opened recording, it stays. The small calls (status,
// entries, recorder, recordings, exchanges) go through the web channel object
// "trend". The values and states under the cursor are listed beside the chart; a
// click on the chart lists the captured exchanges behind the point of the entry
// nearest the cursor.
"use strict";

var SPANS = [[60000, "1 min"], [300000, "5 min"], [600000, "10 min"], [1800000, "30 min"], [3600000, "1 h"],
             [14400000, "4 h"], [28800000, "8 h"]];
var COLOURS = ["#1f77b4", "#d62728", "#2ca02c", "#ff7f0e", "#9467bd", "#8c564b",
               "#e377c2", "#7f7f7f", "#bcbd22", "#17becf"];

var MAGIC = "WTC1";
var bridge = null;
var view = {
  span: 600000, live: true, from: 0, to: 0, clockOffset: 0, generation: 0,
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

// The columns of the bytes the program sent: {from, to, width, end, states, x, entries:
// [{entry, y, state, range}]}; x and each y are Float64Arrays of two points per column
// (its start and middle; its lowest and highest value, NaN in a gap), state a
// Uint16Array of a code per column into states. The arrays are views of Buffer.
function decodeColumns(buffer) {
  var bytes = new Uint8Array(buffer);
  if (buffer.byteLength < 8 || String.fromCharCode(bytes[0], bytes[1], bytes[2], bytes[3]) !== MAGIC)
    throw new Error("not the trend's columns");
  var headSize = new DataView(buffer).getUint32(4, true);
  var head = JSON.parse(new TextDecoder().decode(bytes.subarray(8, 8 + headSize)));
  var w = head.width, n = head.entries.length, at = Math.ceil((8 + headSize) / 8) * 8;
  if (buffer.byteLength < at + 16 * w * (n + 1) + 2 * w * n)
    throw new Error("the trend's columns are cut short");
  var data = {from: head.from, to: head.to, width: w, end: head.end, states: head.states,
              x: new Float64Array(buffer, at, 2 * w), entries: []};
  var states = at + 16 * w * (n + 1);
  head.entries.forEach(function (name, i) {
    var y = new Float64Array(buffer, at + 16 * w * (i + 1), 2 * w);
    data.entries.push({entry: name, y: y, state: new Uint16Array(buffer, states + 2 * w * i, w),
                       range: rangeOf(y)});
  });
  return data;
}

// The lowest and highest value of y, null when it holds none.
function rangeOf(y) {
  var lo = Infinity, hi = -Infinity;
  for (var i = 0; i < y.length; i++) {
    var v = y[i];
    if (v < lo)
      lo = v;
    if (v > hi)
      hi = v;
  }
  return lo <= hi ? [lo, hi] : null;
}

// The columns of [from, to) as width columns, decoded.
function fetchColumns(from, to, width) {
  return new Promise(function (resolve, reject) {
    var request = new XMLHttpRequest();
    request.open("GET", "columns?from=" + from + "&to=" + to + "&width=" + width);
    request.responseType = "arraybuffer";
    request.onload = function () {
      try {
        resolve(decodeColumns(request.response));
      } catch (error) {
        reject(error);
      }
    };
    request.onerror = function () { reject(new Error("the program did not send the columns")); };
    request.send();
  });
}

// The live window: width columns of whole milliseconds ending with the one that holds
// now, so that the columns stay where they were as it moves on.
function liveWindow() {
  var width = plotWidth(), step = Math.max(1, Math.round(view.span / width));
  var to = (Math.floor(now() / step) + 1) * step;
  return {from: to - width * step, to: to, width: width};
}

function entriesOf(data) {
  return data.entries.map(function (e) { return e.entry; }).join("|");
}

function refresh() {
  var generation = ++view.generation, d = view.data, w = view.live ? liveWindow() : null;
  if (w) {
    view.from = w.from;
    view.to = w.to;
    if (d && d.live && d.width === w.width && d.to - d.from === w.to - w.from && d.to <= w.to &&
        view.status && entriesOf(d) === view.status.entries.join("|"))
      return refreshLive(d, w, generation);
  }
  var live = view.live, width = w ? w.width : plotWidth();
  return fetchColumns(view.from, view.to, width).then(function (data) {
    if (generation !== view.generation)
      return;
    data.live = live;
    show(data);
  }, failed);
}

// Live: only the columns from the first one not complete at the last call on.
function refreshLive(d, w, generation) {
  var step = (d.to - d.from) / d.width;
  var first = Math.max(0, Math.min(d.width - 1, Math.floor((Math.min(d.end, d.to) - d.from) / step)));
  var from = d.from + first * step, width = Math.round((w.to - from) / step);
  if (width > d.width)
    width = d.width, from = w.from;
  return fetchColumns(from, w.to, width).then(function (part) {
    if (generation !== view.generation)
      return;
    if (entriesOf(part) !== entriesOf(d)) { // chosen anew meanwhile: the whole window
      d.live = false;
      return refresh();
    }
    takeColumns(d, part, step);
    show(d);
  }, failed);
}

// Moves the live window's columns on to end where Part ends and puts Part's columns
// at its end: block moves and copies of the typed arrays.
function takeColumns(d, part, step) {
  var shift = Math.round((part.to - d.to) / step), at = d.width - part.width;
  d.x.copyWithin(0, 2 * shift);
  d.x.set(part.x, 2 * at);
  d.entries.forEach(function (e, i) {
    e.y.copyWithin(0, 2 * shift);
    e.y.set(part.entries[i].y, 2 * at);
    e.state.copyWithin(0, shift);
    e.state.set(part.entries[i].state, at);
    e.range = rangeOf(e.y);
  });
  d.from = part.to - d.width * step;
  d.to = part.to;
  d.end = part.end;
  d.states = part.states;
}

function failed(error) {
  showMessage(String(error && error.message || error));
}

// Shows data; lastDrawMs: until uPlot has drawn it (in a task it queued meanwhile).
function show(data) {
  var t0 = performance.now();
  view.data = data;
  draw();
  queueMicrotask(function () { view.lastDrawMs = performance.now() - t0; });
}

// Draws the entries of the data shown into the plot as one image, the first entry on
// top (a focused one above all): in each column of pixels an entry's ink spans its
// lowest to its highest value there, joined to its point in the column before; a gap
// (NaN) leaves the column empty. Each pixel is written once: per column of pixels the
// rows already inked by the entries above are skipped, so 200 entries that each span
// the whole height cost no more than one.
var canvasImage = null;

function drawEntries(u) {
  var d = view.data, w = Math.round(u.bbox.width), h = Math.round(u.bbox.height);
  if (!d || w <= 0 || h <= 0 || !d.entries.length)
    return;
  if (!canvasImage || canvasImage.width !== w || canvasImage.height !== h)
    canvasImage = {width: w, height: h, image: new ImageData(w, h), canvas: new OffscreenCanvas(w, h)};
  var pixels = new Uint32Array(canvasImage.image.data.buffer);
  pixels.fill(0);
  var order = entryOrder(u), rows = order.map(function (i) { return pixelRows(u, i, h); });
  var colours = order.map(function (i) { return inkOf(i, u.series[i + 1].alpha); });
  var covered = new Int32Array(2 * (order.length + 1)), x = d.x, left = u.bbox.left;
  for (var c = 0; c < d.width; c++) {
    var x0 = Math.max(0, Math.round(u.valToPos(x[2 * c], "x", true) - left));
    var x1 = c + 1 < d.width ? Math.round(u.valToPos(x[2 * c + 2], "x", true) - left) : x0 + 1;
    if (x0 >= w)
      break;
    var spans = 0;
    for (var k = 0; k < order.length; k++) {
      // The rows are worked out here, for the entries not hidden in this column only.
      var r = rows[k], y = r.y, top = Math.round((r.max - y[2 * c + 1]) * r.k);
      if (top !== top)
        continue;
      var bottom = Math.round((r.max - y[2 * c]) * r.k);
      var before = c > 0 ? Math.round((r.max - y[2 * c - 1]) * r.k) : NaN;
      if (before === before) { // joined to the point before
        top = Math.min(top, before);
        bottom = Math.max(bottom, before);
      }
      spans = inkSpan(pixels, w, h, x0, Math.min(Math.max(x1, x0 + 1), w), top, bottom, colours[k],
                      covered, spans);
      if (spans === 1 && covered[0] <= 0 && covered[1] >= h - 1)
        break; // the column is inked from top to bottom: the entries below are hidden
    }
  }
  canvasImage.canvas.getContext("2d").putImageData(canvasImage.image, 0, 0);
  u.ctx.drawImage(canvasImage.canvas, left, u.bbox.top);
}

// The entries from top to bottom: a focused one first, then in their order.
function entryOrder(u) {
  var order = [];
  for (var i = 0; i < view.data.entries.length; i++)
    if (u.series[i + 1].alpha === 1 && view.focus === i)
      order.push(i);
  for (i = 0; i < view.data.entries.length; i++)
    if (order[0] !== i)
      order.push(i);
  return order;
}

// How an entry's points become rows of pixels of the plot: row = round((max - y) * k),
// NaN in a gap.
function pixelRows(u, index, h) {
  var scale = u.scales["e" + index];
  return {y: view.data.entries[index].y, max: scale.max, k: (h - 1) / ((scale.max - scale.min) || 1)};
}

// The colour of entry Index as a pixel (red first in memory), paler when another is
// focused.
function inkOf(index, alpha) {
  var hex = COLOURS[index % COLOURS.length], out = 0xff000000, a = alpha == null ? 1 : alpha;
  for (var b = 0; b < 3; b++) {
    var v = parseInt(hex.substr(1 + 2 * b, 2), 16);
    out |= Math.round(255 - (255 - v) * a) << (8 * b);
  }
  return out >>> 0;
}

// Inks rows Top..Bottom of the pixel columns [X0, X1) but those of the Spans intervals
// of Covered already inked in this column; returns the intervals with this one merged.
function inkSpan(pixels, w, h, x0, x1, top, bottom, colour, covered, spans) {
  top = Math.max(0, top);
  bottom = Math.min(h - 1, bottom);
  if (top > bottom)
    return spans;
  var row = top, i = 0;
  while (row <= bottom) {
    while (i < spans && covered[2 * i + 1] < row)
      i++;
    var end = i < spans ? Math.min(bottom, covered[2 * i] - 1) : bottom;
    for (var r = row; r <= end; r++)
      for (var px = x0; px < x1; px++)
        pixels[r * w + px] = colour;
    row = i < spans ? Math.max(row, covered[2 * i + 1] + 1) : bottom + 1;
  }
  return mergeSpan(covered, spans, top, bottom);
}

// Adds [Top, Bottom] to the first Spans sorted, disjoint intervals of Covered, joining
// those it touches; returns how many there are now.
function mergeSpan(covered, spans, top, bottom) {
  var i = 0;
  while (i < spans && covered[2 * i + 1] + 1 < top)
    i++;
  var j = i;
  for (; j < spans && covered[2 * j] <= bottom + 1; j++) {
    top = Math.min(top, covered[2 * j]);
    bottom = Math.max(bottom, covered[2 * j + 1]);
  }
  if (j !== i + 1) // most often it takes the place of the one interval it joined
    covered.copyWithin(2 * (i + 1), 2 * j, 2 * spans);
  covered[2 * i] = top;
  covered[2 * i + 1] = bottom;
  return spans - (j - i) + 1;
}

// An entry's scale: the range of its values in the window, with a margin.
function entryRange(index) {
  return function () {
    var e = view.data && view.data.entries[index], r = e && e.range;
    return r ? uPlot.rangeNum(r[0], r[1], 0.1, true) : [0, 1];
  };
}

function chartOptions(data) {
  var el = $("chart");
  var series = [{}], scales = {x: {time: true}}, axes = [{}];
  data.entries.forEach(function (e, i) {
    var key = "e" + i;
    scales[key] = {auto: true, range: entryRange(i)};
    // drawEntries draws them: uPlot keeps the scales, axes, cursor and selection.
    series.push({label: e.entry, scale: key, stroke: COLOURS[i % COLOURS.length], width: 1,
                 auto: false, paths: function () { return null; }, points: {show: false}});
    if (i < 2)
      axes.push({scale: key, side: i === 0 ? 3 : 1, stroke: COLOURS[i], grid: {show: i === 0}});
  });
  return {
    width: Math.max(200, el.clientWidth), height: Math.max(150, el.clientHeight - 4),
    ms: 1, series: series, scales: scales, axes: axes, legend: {show: false},
    cursor: {drag: {x: true, y: false}, focus: {prox: 24}},
    focus: {alpha: 0.4},
    hooks: {
      draw: [drawEntries],
      setSelect: [zoomToSelection],
      setCursor: [function (u) { readout(u.cursor.idx); }],
      setSeries: [function (u, i) { view.focus = i == null ? -1 : i - 1; }]
    }
  };
}

function draw() {
  var data = view.data;
  var key = entriesOf(data);
  var rows = [data.x].concat(data.entries.map(function (e) { return e.y; }));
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
      return {min: number(d.entries[i].y[2 * c]), max: number(d.entries[i].y[2 * c + 1]),
              state: d.states[d.entries[i].state[c]]};
  return null;
}

// A value of the columns, null in a gap.
function number(v) { return v === v ? v : null; }

// Data (the data shown when none is given) as plain arrays, null in a gap, one point
// per column: {from, to, width, end, states, entries: [{entry, min, max, state}]}.
function plain(data) {
  var d = data || view.data;
  return {from: d.from, to: d.to, width: d.width, end: d.end, states: d.states,
          entries: d.entries.map(function (e) {
            var min = [], max = [];
            for (var c = 0; c < d.width; c++) {
              min.push(number(e.y[2 * c]));
              max.push(number(e.y[2 * c + 1]));
            }
            return {entry: e.entry, min: min, max: max, state: Array.from(e.state)};
          })};
}

function valueText(min, max) {
  if (min === null)
    return "";
  return min === max ? String(min) : min + " \u2026 " + max;
}

function readout(idx) {
  var d = view.data;
  if (!d)
    return;
  var c = idx == null ? d.width - 1 : idx >> 1;
  var t = d.from + (c + 0.5) * (d.to - d.from) / d.width;
  setText($("cursor"), new Date(t).toLocaleString() + (idx == null ? " (last)" : ""));
  var rows = readoutRows(d);
  d.entries.forEach(function (e, i) {
    var state = d.states[e.state[c]], row = rows[i];
    setText(row.cells[2], valueText(number(e.y[2 * c]), number(e.y[2 * c + 1])));
    setText(row.cells[3], String(state));
    var kind = state === "ok" ? "" : "notok";
    if (row.cells[3].className !== kind)
      row.cells[3].className = kind;
  });
}

// The rows of the readout, one per entry of Data: made anew only when the entries
// change, so that a redraw changes no more of the page than the texts that changed.
var readoutKey = null;

function readoutRows(d) {
  var table = $("readout"), key = entriesOf(d);
  if (key !== readoutKey) {
    var html = "";
    d.entries.forEach(function (e, i) {
      html += "<tr><td class='swatch' style='background:" + COLOURS[i % COLOURS.length] + "'></td><td>" +
              escapeHtml(e.entry) + "</td><td></td><td></td></tr>";
    });
    table.innerHTML = html;
    readoutKey = key;
  }
  return table.rows;
}

// Sets the text of an element when it differs (an unchanged text costs no layout).
function setText(element, text) {
  if (element.textContent !== text)
    element.textContent = text;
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
// data shown (plain: as plain arrays) and what an entry showed at a time, the columns
// of a window and their decoding.
window.trendView = {
  reload: reload, refresh: refresh, valueAt: valueAt, zoomBy: zoomBy, move: move,
  showExchanges: showExchanges, fetchColumns: fetchColumns, decodeColumns: decodeColumns,
  plain: plain,
  get view() { return view; }
};

setUp();
new QWebChannel(qt.webChannelTransport, function (channel) {
  bridge = channel.objects.trend;
  reload();
});

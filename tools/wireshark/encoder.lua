-- Wireshark dissectors for the encoder's own protocols:
--
--   encoder_ctl   the control protocol on UDP 8002 (requests) and 8003 (answers, the client's
--                 port): one base64-encoded JSON text per datagram, followed by 1 to 4 zero
--                 bytes before encoding; the request head (cmd, hostid, seq, ctrl, device list)
--                 or the answer head (ack: cmd, status, hostid, deviceid, seq, ctrl)
--   encoder_cmd   the framed commands on TCP 5888: "$", a type byte and a 16-bit
--                 little-endian payload length (firmware chunks: type 0x40 with 0x01 on the
--                 first and 0x04 on the last chunk), and the device's plain-text verdict
--   encoder_snap  the snapshot service on UDP 6888: the "ss get snap!" request and the reply
--                 header 00 00 FE FE, encrypted head length, datagram length (32-bit little
--                 endian), then the encrypted head and the rest of the JPEG
--
-- Load it for one run:   tshark -X lua_script:tools/wireshark/encoder.lua -r capture.pcap
-- or for good:           copy it into ~/.local/lib/wireshark/plugins/
-- Display filters:       encoder_ctl.cmd == "config get device", encoder_ctl.seq == 7,
--                        encoder_cmd.type.last == 1, encoder_snap.total_len > 1000

---------------------------------------------------------------------------------------------
-- A small JSON reader that remembers where each value stands in the text, so the tree can
-- point at the bytes of every field.

local json = {}

local function skip_ws(s, i)
  while true do
    local c = s:sub(i, i)
    if c == " " or c == "\t" or c == "\n" or c == "\r" then i = i + 1 else return i end
  end
end

local ESCAPES = { ['"'] = '"', ["\\"] = "\\", ["/"] = "/", b = "\b", f = "\f", n = "\n", r = "\r", t = "\t" }

local function read_string(s, i)  -- s:sub(i, i) is the opening quote
  local out, j = {}, i + 1
  while j <= #s do
    local c = s:sub(j, j)
    if c == '"' then return table.concat(out), j + 1 end
    if c == "\\" then
      local e = s:sub(j + 1, j + 1)
      if e == "u" then
        local code = tonumber(s:sub(j + 2, j + 5), 16)
        if not code then return nil, j end
        out[#out + 1] = code < 128 and string.char(code) or "?"
        j = j + 6
      elseif ESCAPES[e] then
        out[#out + 1] = ESCAPES[e]
        j = j + 2
      else
        return nil, j
      end
    else
      out[#out + 1] = c
      j = j + 1
    end
  end
  return nil, j
end

local read_value

-- The members of an object or the items of an array from just after the opening bracket:
-- read_item(s, i) reads one and returns the next position, or nil when it cannot.
local function read_sequence(s, i, closer, read_item)
  i = skip_ws(s, i)
  if s:sub(i, i) == closer then return i + 1 end
  while true do
    i = read_item(s, i)
    if i == nil then return nil end
    i = skip_ws(s, i)
    local c = s:sub(i, i)
    if c == closer then return i + 1 end
    if c ~= "," then return nil end
    i = skip_ws(s, i + 1)
  end
end

local function read_object(s, i)
  local obj = { kind = "object", members = {}, by_name = {} }
  local j = read_sequence(s, i + 1, "}", function(s, k)
    if s:sub(k, k) ~= '"' then return nil end
    local key_start = k
    local key
    key, k = read_string(s, k)
    if key == nil then return nil end
    k = skip_ws(s, k)
    if s:sub(k, k) ~= ":" then return nil end
    local v
    v, k = read_value(s, skip_ws(s, k + 1))
    if v == nil then return nil end
    v.key, v.key_start = key, key_start
    obj.members[#obj.members + 1] = v
    if obj.by_name[key] == nil then obj.by_name[key] = v end
    return k
  end)
  if j == nil then return nil, i end
  return obj, j
end

local function read_array(s, i)
  local arr = { kind = "array", items = {} }
  local j = read_sequence(s, i + 1, "]", function(s, k)
    local v
    v, k = read_value(s, k)
    if v == nil then return nil end
    arr.items[#arr.items + 1] = v
    return k
  end)
  if j == nil then return nil, i end
  return arr, j
end

read_value = function(s, i)
  local c = s:sub(i, i)
  local v, j
  if c == "{" then
    v, j = read_object(s, i)
  elseif c == "[" then
    v, j = read_array(s, i)
  elseif c == '"' then
    local text
    text, j = read_string(s, i)
    if text ~= nil then v = { kind = "string", value = text } end
  else
    local num = s:match("^-?%d+%.?%d*[eE]?[-+]?%d*", i)
    if num and #num > 0 and tonumber(num) then
      v, j = { kind = "number", value = tonumber(num) }, i + #num
    else
      for word, value in pairs({ ["true"] = true, ["false"] = false, ["null"] = json.null }) do
        if s:sub(i, i + #word - 1) == word then v, j = { kind = "literal", value = value }, i + #word end
      end
    end
  end
  if v == nil then return nil, j or i end
  v.start, v.stop = i, j  -- 1-based, stop is one past the end
  return v, j
end

json.null = {}

-- Parses the JSON text at the start of `s`; returns the value and the 1-based position after
-- it, or nil and the position where reading failed.
function json.parse(s)
  return read_value(s, skip_ws(s, 1))
end

---------------------------------------------------------------------------------------------
-- Control protocol (UDP 8002/8003)

local ctl = Proto("encoder_ctl", "Encoder control protocol")

local CTL_KIND = { [0] = "request", [1] = "answer" }
local cf = {
  kind = ProtoField.uint8("encoder_ctl.kind", "Message", base.DEC, CTL_KIND),
  base64 = ProtoField.string("encoder_ctl.base64", "Base64 text"),
  json = ProtoField.string("encoder_ctl.json", "JSON text"),
  padding = ProtoField.uint8("encoder_ctl.padding", "Zero bytes after the text"),
  cmd = ProtoField.string("encoder_ctl.cmd", "Command"),
  hostid = ProtoField.string("encoder_ctl.hostid", "Sender (hostid)"),
  seq = ProtoField.int32("encoder_ctl.seq", "Sequence number"),
  ctrl = ProtoField.int32("encoder_ctl.ctrl", "Control box (ctrl)"),
  device = ProtoField.string("encoder_ctl.device", "Addressed device"),
  status = ProtoField.string("encoder_ctl.status", "Status"),
  deviceid = ProtoField.string("encoder_ctl.deviceid", "Answering device (deviceid)"),
  param = ProtoField.string("encoder_ctl.param", "Parameter"),
  update_len = ProtoField.uint32("encoder_ctl.update_len", "Firmware bytes after the text"),
  update_data = ProtoField.bytes("encoder_ctl.update_data", "Firmware bytes"),
}
ctl.fields = { cf.kind, cf.base64, cf.json, cf.padding, cf.cmd, cf.hostid, cf.seq, cf.ctrl, cf.device,
               cf.status, cf.deviceid, cf.param, cf.update_len, cf.update_data }

local ce = {
  not_base64 = ProtoExpert.new("encoder_ctl.not_base64", "Not a base64 text", expert.group.MALFORMED,
                               expert.severity.ERROR),
  not_json = ProtoExpert.new("encoder_ctl.not_json", "Decoded text is not JSON", expert.group.MALFORMED,
                             expert.severity.ERROR),
  dropped = ProtoExpert.new("encoder_ctl.dropped",
                            "Request does not begin as the device requires (ewoJInJlcXVlc3Qi or eyJyZXF1ZXN0Ijp7): dropped",
                            expert.group.PROTOCOL, expert.severity.WARN),
  no_head = ProtoExpert.new("encoder_ctl.no_head", "Neither a request nor an answer head", expert.group.MALFORMED,
                            expert.severity.WARN),
  short_update = ProtoExpert.new("encoder_ctl.short_update", "\"length\" announces more firmware bytes than follow",
                                 expert.group.MALFORMED, expert.severity.WARN),
}
ctl.experts = { ce.not_base64, ce.not_json, ce.dropped, ce.no_head, ce.short_update }

local ACCEPTED_STARTS = { "ewoJInJlcXVlc3Qi", "eyJyZXF1ZXN0Ijp7" }

local function label(v)
  if v.kind == "string" then return '"' .. v.value .. '"' end
  if v.kind == "number" then return tostring(v.value) end
  if v.kind == "object" then return "{...}" end
  if v.kind == "array" then return "[" .. #v.items .. "]" end
  if v.value == json.null then return "null" end
  return tostring(v.value)
end

-- A member's value as text: a string as it stands, anything else as it is written.
local function text_of(v)
  if v == nil then return nil end
  if v.kind == "string" then return v.value end
  return label(v)
end

-- Adds `v` (a JSON value of the decoded text) as `field`, pointing at its bytes in `dtvb`.
local function add_value(tree, field, dtvb, v)
  if v == nil then return nil end
  local range = dtvb(v.start - 1, v.stop - v.start)
  if field == cf.seq or field == cf.ctrl then
    -- The device reads both as 32-bit integers; a text or a number out of range is shown as is.
    local n = v.kind == "number" and v.value or nil
    if n ~= nil and n == math.floor(n) and n >= -2147483648 and n <= 2147483647 then
      return tree:add(field, range, n)
    end
    return tree:add(range, "Not a 32-bit number: " .. label(v))
  end
  return tree:add(field, range, text_of(v))
end

function ctl.dissector(tvb, pinfo, tree)
  local len = tvb:len()
  if len == 0 then return 0 end
  pinfo.cols.protocol = "ENC-CTL"
  local subtree = tree:add(ctl, tvb(), "Encoder control protocol")
  local text = tvb:raw(0, len)
  subtree:add(cf.base64, tvb(), text)
  if not text:match("^[A-Za-z0-9+/]+=*$") then
    subtree:add_proto_expert_info(ce.not_base64)
    pinfo.cols.info = "Not a control message"
    return len
  end
  local decoded = ByteArray.new(text, true):base64_decode()
  local raw = decoded:raw()
  local dtvb = decoded:tvb("Decoded control message")
  local v, stop = json.parse(raw)
  if v == nil or v.kind ~= "object" then
    subtree:add_proto_expert_info(ce.not_json)
    pinfo.cols.info = "Undecodable control message"
    return len
  end
  subtree:add(cf.json, dtvb(0, stop - 1), raw:sub(1, stop - 1))

  local rest = raw:sub(stop)
  local head = v.by_name["request"]
  local ack = v.by_name["ack"]
  local info
  if head ~= nil and head.kind == "object" then
    subtree:add(cf.kind, 0):set_generated()
    local accepted = false
    for _, s in ipairs(ACCEPTED_STARTS) do
      if text:sub(1, #s) == s then accepted = true end
    end
    if not accepted then subtree:add_proto_expert_info(ce.dropped) end
    local h = subtree:add(dtvb(head.start - 1, head.stop - head.start), "Request head")
    add_value(h, cf.cmd, dtvb, head.by_name["cmd"])
    add_value(h, cf.hostid, dtvb, head.by_name["hostid"])
    add_value(h, cf.seq, dtvb, head.by_name["seq"])
    add_value(h, cf.ctrl, dtvb, head.by_name["ctrl"])
    local targets = {}
    local list = head.by_name["device"]
    if list ~= nil and list.kind == "array" then
      for _, d in ipairs(list.items) do
        local id = d.kind == "object" and d.by_name["id"] or nil
        if id ~= nil then
          add_value(h, cf.device, dtvb, id)
          targets[#targets + 1] = text_of(id)
        end
      end
    end
    local cmd = head.by_name["cmd"]
    local seq = head.by_name["seq"]
    info = string.format("Request %s%s to %s", cmd and '"' .. text_of(cmd) .. '"' or "(no cmd)",
                         seq and " seq=" .. text_of(seq) or "",
                         #targets > 0 and table.concat(targets, ",") or "(nobody)")
  elseif ack ~= nil and ack.kind == "object" then
    subtree:add(cf.kind, 1):set_generated()
    local h = subtree:add(dtvb(ack.start - 1, ack.stop - ack.start), "Answer head")
    add_value(h, cf.cmd, dtvb, ack.by_name["cmd"])
    add_value(h, cf.status, dtvb, ack.by_name["status"])
    add_value(h, cf.hostid, dtvb, ack.by_name["hostid"])
    add_value(h, cf.deviceid, dtvb, ack.by_name["deviceid"])
    add_value(h, cf.seq, dtvb, ack.by_name["seq"])
    add_value(h, cf.ctrl, dtvb, ack.by_name["ctrl"])
    local cmd, status = ack.by_name["cmd"], ack.by_name["status"]
    local seq, from = ack.by_name["seq"], ack.by_name["deviceid"]
    info = string.format("Answer %s %s%s from %s", cmd and '"' .. text_of(cmd) .. '"' or "(no cmd)",
                         status and text_of(status) or "", seq and " seq=" .. text_of(seq) or "",
                         from and text_of(from) or "?")
  else
    subtree:add_proto_expert_info(ce.no_head)
    info = "Control message without a head"
  end

  -- The command's own members, beside the head.
  for _, m in ipairs(v.members) do
    if m ~= head and m ~= ack then
      local item = subtree:add(cf.param, dtvb(m.key_start - 1, m.stop - m.key_start), m.key)
      item:set_text("Parameter: " .. m.key .. " = " .. label(m))
      if m.kind == "object" then
        for _, inner in ipairs(m.members) do
          item:add(cf.param, dtvb(inner.key_start - 1, inner.stop - inner.key_start), inner.key)
              :set_text(inner.key .. " = " .. label(inner))
        end
      end
    end
  end

  -- "update tx" carries its "length" firmware bytes after a carriage return and line feed;
  -- the 1 to 4 zero bytes of the framing follow the whole.
  local pad_from = stop - 1  -- 0-based offset of what follows the text
  if rest:sub(1, 2) == "\r\n" then
    local declared = tonumber(v.by_name["length"] and v.by_name["length"].value)
    local n = #rest - 2
    local short = declared ~= nil and declared > n
    if declared ~= nil then n = math.max(0, math.min(n, math.floor(declared))) end
    local li = subtree:add(cf.update_len, dtvb(stop + 1, n), n)
    if short then li:add_proto_expert_info(ce.short_update) end
    if n > 0 then subtree:add(cf.update_data, dtvb(stop + 1, n)) end
    info = info .. string.format(", %d firmware bytes", n)
    pad_from = stop + 1 + n
  end
  if #raw > pad_from then subtree:add(cf.padding, dtvb(pad_from, #raw - pad_from), #raw - pad_from) end
  pinfo.cols.info = info
  return len
end

local udp_port = DissectorTable.get("udp.port")
udp_port:add(8002, ctl)
udp_port:add(8003, ctl)

---------------------------------------------------------------------------------------------
-- Framed commands on TCP 5888

local cmd = Proto("encoder_cmd", "Encoder TCP commands")

local mf = {
  marker = ProtoField.string("encoder_cmd.marker", "Marker"),
  type = ProtoField.uint8("encoder_cmd.type", "Type", base.HEX),
  firmware = ProtoField.uint8("encoder_cmd.type.firmware", "Firmware chunk", base.DEC, nil, 0x40),
  first = ProtoField.uint8("encoder_cmd.type.first", "First chunk", base.DEC, nil, 0x01),
  last = ProtoField.uint8("encoder_cmd.type.last", "Last chunk", base.DEC, nil, 0x04),
  length = ProtoField.uint16("encoder_cmd.length", "Payload length", base.DEC),
  payload = ProtoField.bytes("encoder_cmd.payload", "Payload"),
  reply = ProtoField.string("encoder_cmd.reply", "Device's answer"),
}
cmd.fields = { mf.marker, mf.type, mf.firmware, mf.first, mf.last, mf.length, mf.payload, mf.reply }

local me = {
  not_framed = ProtoExpert.new("encoder_cmd.not_framed", "Does not begin with \"$\": the device skips it",
                               expert.group.MALFORMED, expert.severity.WARN),
  too_long = ProtoExpert.new("encoder_cmd.too_long", "Length above 4096: the device skips the message",
                             expert.group.MALFORMED, expert.severity.WARN),
}
cmd.experts = { me.not_framed, me.too_long }

local CMD_PORT = 5888
local HEADER = 4

local function message_length(tvb, pinfo, offset)
  if tvb:raw(offset, 1) ~= "$" then return tvb:len() - offset end  -- unframed bytes: take them all
  return HEADER + tvb(offset + 2, 2):le_uint()
end

local function dissect_message(tvb, pinfo, tree)
  local t = tree:add(cmd, tvb(), "Encoder TCP command")
  if tvb:raw(0, 1) ~= "$" then
    t:add_proto_expert_info(me.not_framed)
    pinfo.cols.info:append(" [unframed]")
    return tvb:len()
  end
  t:add(mf.marker, tvb(0, 1))
  local ty = tvb(1, 1)
  local ti = t:add(mf.type, ty)
  ti:add(mf.firmware, ty)
  ti:add(mf.first, ty)
  ti:add(mf.last, ty)
  local n = tvb(2, 2):le_uint()
  local li = t:add_le(mf.length, tvb(2, 2))
  if n > 4096 then li:add_proto_expert_info(me.too_long) end
  if n > 0 then t:add(mf.payload, tvb(HEADER, n)) end
  local v = ty:uint()
  local what
  if bit.band(v, 0x40) == 0 then
    what = string.format("type 0x%02x", v)
  elseif bit.band(v, 0x01) ~= 0 then
    what = "firmware chunk (first)"
  elseif bit.band(v, 0x04) ~= 0 then
    what = "firmware chunk (last)"
  else
    what = "firmware chunk"
  end
  pinfo.cols.info:append(string.format(" %s, %d bytes;", what, n))
  return tvb:len()
end

function cmd.dissector(tvb, pinfo, tree)
  pinfo.cols.protocol = "ENC-CMD"
  if pinfo.src_port == CMD_PORT then
    -- The device answers in plain text ("Firmware upgrade finish!", "Firmware upgrade failed!").
    local text = tvb:raw(0, tvb:len()):gsub("%z+$", "")
    local t = tree:add(cmd, tvb(), "Encoder TCP command answer")
    t:add(mf.reply, tvb(), text)
    pinfo.cols.info = "Answer: " .. text
    return tvb:len()
  end
  pinfo.cols.info = "Command:"
  dissect_tcp_pdus(tvb, tree, HEADER, message_length, dissect_message, true)
  return tvb:len()
end

DissectorTable.get("tcp.port"):add(CMD_PORT, cmd)

---------------------------------------------------------------------------------------------
-- Snapshot service (UDP 6888)

local snap = Proto("encoder_snap", "Encoder snapshot service")

local sf = {
  request = ProtoField.string("encoder_snap.request", "Request"),
  marker = ProtoField.bytes("encoder_snap.marker", "Marker"),
  enc_len = ProtoField.uint32("encoder_snap.enc_len", "Encrypted head length", base.DEC),
  total_len = ProtoField.uint32("encoder_snap.total_len", "Datagram length", base.DEC),
  encrypted = ProtoField.bytes("encoder_snap.encrypted", "Encrypted head (picture bytes 0-127, AES-128-CBC)"),
  picture = ProtoField.bytes("encoder_snap.picture", "Picture bytes from 128 on"),
  picture_len = ProtoField.uint32("encoder_snap.picture_len", "Picture length", base.DEC),
}
snap.fields = { sf.request, sf.marker, sf.enc_len, sf.total_len, sf.encrypted, sf.picture, sf.picture_len }

local se = {
  length = ProtoExpert.new("encoder_snap.length_mismatch", "Datagram length field differs from the datagram",
                           expert.group.MALFORMED, expert.severity.ERROR),
  ignored = ProtoExpert.new("encoder_snap.ignored", "No \"ss get snap!\" in the request: the device ignores it",
                            expert.group.PROTOCOL, expert.severity.NOTE),
}
snap.experts = { se.length, se.ignored }

local SNAP_MARKER = "\0\0\254\254"

function snap.dissector(tvb, pinfo, tree)
  local len = tvb:len()
  pinfo.cols.protocol = "ENC-SNAP"
  local t = tree:add(snap, tvb(), "Encoder snapshot service")
  if len >= 12 and tvb:raw(0, 4) == SNAP_MARKER then
    local e = tvb(4, 4):le_uint()
    local total = tvb(8, 4):le_uint()
    t:add(sf.marker, tvb(0, 4))
    t:add_le(sf.enc_len, tvb(4, 4))
    local ti = t:add_le(sf.total_len, tvb(8, 4))
    if total ~= len then ti:add_proto_expert_info(se.length) end
    local enc = math.min(e, len - 12)
    if enc > 0 then t:add(sf.encrypted, tvb(12, enc)) end
    local plain = len - 12 - enc
    if plain > 0 then t:add(sf.picture, tvb(12 + enc, plain)) end
    -- The head is 128 picture bytes padded to a multiple of 16 (always 144).
    t:add(sf.picture_len, 128 + plain):set_generated()
    pinfo.cols.info = string.format("Snapshot reply, %d picture bytes (%d encrypted)", 128 + plain, e)
  else
    local text = tvb:raw(0, len)
    t:add(sf.request, tvb(), text)
    if not text:find("ss get snap!", 1, true) then t:add_proto_expert_info(se.ignored) end
    pinfo.cols.info = "Snapshot request"
  end
  return len
end

udp_port:add(6888, snap)

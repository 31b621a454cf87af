# Bash completion for avctl.
#
# For the current shell:   . tools/avctl/avctl-completion.bash
# For every shell of a user: copy it to ~/.local/share/bash-completion/completions/avctl
# (for everybody: /usr/share/bash-completion/completions/avctl), with bash-completion installed.
#
# It completes the commands, their words (what `get` reads, what `set` changes, the stream
# settings as KEY= and their values), options, the --iface values (the IPv4 addresses of this
# PC's interfaces that are up), --via, --model, and file names where a command takes a file.

_avctl_words() {  # candidates... ; fills COMPREPLY from the current word
  local IFS=$'\n'
  COMPREPLY=($(compgen -W "$*" -- "$_avctl_cur"))
}

_avctl_files() {  # [-d]: directories only
  local IFS=$'\n'
  if [ "$1" = "-d" ]; then
    COMPREPLY=($(compgen -d -- "$_avctl_cur"))
  else
    COMPREPLY=($(compgen -f -- "$_avctl_cur"))
  fi
  compopt -o filenames 2>/dev/null
}

_avctl_iface_values() {  # the primary IPv4 address of every interface that is up, not the loopback
  ip -4 -o addr show up 2>/dev/null | while read -r _ _ _ cidr rest; do
    case "$cidr $rest" in 127.* | *secondary*) ;; *) echo "${cidr%/*}" ;; esac
  done
}

# Words of the command line after the command, without options and their values.
_avctl_positional() {
  local i w skip=0
  _avctl_pos=()
  for ((i = 2; i < COMP_CWORD; i++)); do
    w="${COMP_WORDS[i]}"
    if [ $skip = 1 ]; then skip=0; continue; fi
    case "$w" in
      --json | --force) ;;
      --all) _avctl_pos+=("$w") ;;  # stands where the DEVICE (list) would
      --*) skip=1 ;;
      *) _avctl_pos+=("$w") ;;
    esac
  done
}

_avctl() {
  local cur="${COMP_WORDS[COMP_CWORD]}" prev="${COMP_WORDS[COMP_CWORD-1]}"
  local _avctl_cur="$cur"
  local -a _avctl_pos
  COMPREPLY=()
  local commands="edid discover get set reboot factory showme send decoder-sim image upgrade snapshot help"
  local ctl_opts="--iface --timeout --json"
  if [ "$COMP_CWORD" -eq 1 ]; then
    _avctl_words $commands
    return
  fi
  local cmd="${COMP_WORDS[1]}"

  # Values of options.
  case "$prev" in
    --iface) _avctl_words $(_avctl_iface_values); return ;;
    --via) _avctl_words tcp control web; return ;;
    --model) _avctl_words A4700M A4700MS A4700C A4700CS; return ;;
    --key) [ "$cmd" != snapshot ] && _avctl_files; return ;;  # snapshot's --key is hexadecimal
    --edid | --password-file | --out) _avctl_files; return ;;
    --timeout | --port | --id | --alias | --duration | --version | --user | --iv | --group | --part | --parallel) return ;;
  esac

  _avctl_positional
  local n=${#_avctl_pos[@]}
  local devices="All All_TX"
  case "$cmd" in
    edid)
      if [ "$n" -eq 0 ]; then _avctl_words filter show presets
      elif [ "${_avctl_pos[0]}" = presets ]; then _avctl_files -d
      else _avctl_files; fi
      ;;
    discover)
      _avctl_words $ctl_opts
      ;;
    get)
      case $n in
        0) _avctl_words $devices ;;
        1) _avctl_words device alias id main tx sub net serial edid stream ip voltage display pwrled hdcp streamdbg \
             serialmatrix irmatrix ;;
        *) _avctl_words $ctl_opts ;;
      esac
      ;;
    set)
      if [ "$n" -eq 0 ]; then _avctl_words $devices --all; return; fi
      if [ "$n" -eq 1 ]; then _avctl_words id alias main sub edid serial net; return; fi
      case "${_avctl_pos[1]}" in
        main | sub)
          case "$cur" in
            enctype=*) _avctl_words enctype=H264 enctype=H265 ;;
            ratecontrol=*) _avctl_words ratecontrol=CBR ratecontrol=VBR ;;
            audiocodec=*) _avctl_words audiocodec=AAC audiocodec=PCM ;;
            audioenable=*) _avctl_words audioenable=0 audioenable=1 ;;
            *=*) ;;
            -*) _avctl_words $ctl_opts ;;
            *)
              if [ "${_avctl_pos[1]}" = main ]; then
                _avctl_words enctype= encres= fps= ratecontrol= bitrate= audioinput= audiocodec= audiofreq= \
                  audiobitrate= audioenable=
              else
                _avctl_words enctype= fps= ratecontrol= bitrate= audiofreq= audiobitrate= audioenable= width= height=
              fi
              compopt -o nospace 2>/dev/null
              ;;
          esac
          ;;
        edid)
          case "$n" in
            2) _avctl_words index user copy set ;;
            3)
              case "${_avctl_pos[2]}" in
                index) _avctl_words 0 1 2 3 4 5 6 7 8 ;;
                user) _avctl_words 1 2 ;;
                set) _avctl_files ;;
              esac
              ;;
            4) [ "${_avctl_pos[2]}" = user ] && _avctl_files ;;
            *) _avctl_words $ctl_opts ;;
          esac
          ;;
        serial)
          case "$n" in
            2) _avctl_words 1200 2400 4800 9600 19200 38400 57600 115200 ;;
            3) _avctl_words 5 6 7 8 ;;
            4) _avctl_words none odd even ;;
            5) _avctl_words 1 2 ;;
            *) _avctl_words $ctl_opts ;;
          esac
          ;;
        net)
          if [ "$n" -eq 2 ]; then _avctl_words static dhcp; else _avctl_words $ctl_opts; fi
          ;;
        *) _avctl_words $ctl_opts ;;
      esac
      ;;
    reboot | factory | showme)
      if [ "$n" -eq 0 ]; then _avctl_words $devices; else _avctl_words --iface; fi
      ;;
    send)
      if [ "$n" -eq 0 ]; then _avctl_words $devices; else _avctl_words $ctl_opts; fi
      ;;
    decoder-sim)
      _avctl_words --id --edid --iface --alias --duration
      ;;
    image)
      if [ "$n" -eq 0 ]; then _avctl_words build check show keygen sign; return; fi
      case "${_avctl_pos[0]}" in
        build) _avctl_words --version --model --name --part --key --out ;;
        check) if [ "$n" -eq 1 ]; then _avctl_files; else _avctl_words --model --key; fi ;;
        show) [ "$n" -eq 1 ] && _avctl_files ;;
        keygen) _avctl_words --out ;;
        sign) if [ "$n" -eq 1 ]; then _avctl_files; else _avctl_words --key; fi ;;
      esac
      ;;
    upgrade)
      case "$cur" in
        -*) _avctl_words --via --port --timeout --iface --force --user --password-file --all --parallel ;;
        *) [ "$n" -eq 1 ] && _avctl_files ;;
      esac
      ;;
    snapshot)
      case "$cur" in
        -*) _avctl_words --key --iv --port --timeout ;;
        *) [ "$n" -eq 1 ] && _avctl_files ;;
      esac
      ;;
  esac
}

complete -F _avctl avctl

# Shared by scripts/demo and scripts/demo-app (sourced, not run).

# A throwaway folder for everything the demo makes, the agent's data, its key
# file (XDG_DATA_HOME) and its private temporary folder included; removed on
# exit, after the programs in `pids` are stopped (last started first, so the
# X server goes after the programs drawing on it).
demo_start_folder() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/kelvo-demo.XXXXXX")
  pids=()
  mkdir -m 700 -p "$work/data" "$work/share" "$work/run"
  export APPDATA="$work/data" XDG_CONFIG_HOME="$work/data" XDG_DATA_HOME="$work/share" XDG_RUNTIME_DIR="$work/run"
  trap demo_cleanup EXIT
  # Ctrl-C reaches this script alone (the programs run in sessions of their
  # own), so they are stopped in order and quietly.
  trap 'echo >&2; echo "demo: stopped" >&2; exit 130' INT TERM
}

demo_cleanup() {
  trap - EXIT INT TERM
  touch "$work/stopping"
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
    # The programs were started with setsid, so each leads a session of its
    # own: what they started in turn (the app's viewer windows and its
    # agent) goes with them.
    pkill -TERM -s "${pids[i]}" 2>/dev/null || true
  done
  if [[ -s "$work/agent.pid" ]]; then kill "$(cat "$work/agent.pid")" 2>/dev/null || true; fi
  demo_tidy_home
  rm -rf "$work"
}

# The agent keeps two records in the home folder, where it always keeps
# them: the receipt file (a paragraph for every session, in Documents) and
# its upload store (~/.kelvo/uploads, interrupted and finished uploads).
# Noted before the agent first runs with the real home folder.
demo_note_home() {
  receipt="$HOME/Kelvo — what happened on this Mac.txt"
  [[ -d "$HOME/Documents" ]] && receipt="$HOME/Documents/Kelvo — what happened on this Mac.txt"
  receipt_before=$(stat -c %s "$receipt" 2>/dev/null || echo none)
  had_kelvo_folder=$([[ -e "$HOME/.kelvo" ]] && echo yes || echo no)
  had_upload_store=$([[ -e "$HOME/.kelvo/uploads" ]] && echo yes || echo no)
}

# At the end: the upload store goes when this run made it (it holds the
# agent's bookkeeping of this run's uploads, not the uploaded files); the
# receipt file stays, being the computer's record of who reached it.
demo_tidy_home() {
  [[ -n "${receipt:-}" ]] || return 0
  if [[ "$had_upload_store" == no && -d "$HOME/.kelvo/uploads" ]]; then rm -rf "$HOME/.kelvo/uploads"; fi
  if [[ "$had_kelvo_folder" == no && -d "$HOME/.kelvo" ]]; then rmdir "$HOME/.kelvo" 2>/dev/null || true; fi
  if [[ -f "$receipt" && "$(stat -c %s "$receipt")" != "$receipt_before" ]]; then
    echo "demo: this run's sessions are written down in $receipt (the agent's receipt file; it stays)" >&2
  fi
}

# Whether something listens on TCP port $1 already.
demo_port_taken() {
  ss -Hltn "sport = :$1" 2>/dev/null | grep -q . || (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

# Waits up to $2 seconds for file $3 to hold a line starting with $1; prints the rest.
wait_line() {
  local prefix=$1 seconds=$2 file=$3 line
  for ((n = 0; n < seconds * 10; n++)); do
    line=$(grep -m1 "^$prefix" "$file" 2>/dev/null || true)
    if [[ -n "$line" ]]; then echo "${line#"$prefix"}"; return 0; fi
    sleep 0.1
  done
  return 1
}

# Uses $DISPLAY when set; otherwise Xvfb with the moving test picture.
demo_start_display() {
  local build=$1
  [[ -n "${DISPLAY:-}" ]] && return 0
  setsid Xvfb -displayfd 3 -nolisten tcp -screen 0 1920x1080x24 3>"$work/display" 2>"$work/xvfb.log" &
  pids+=($!)
  for ((n = 0; n < 100; n++)); do [[ -s "$work/display" ]] && break; sleep 0.1; done
  [[ -s "$work/display" ]] || { echo "demo: Xvfb did not start (see $work/xvfb.log)" >&2; exit 1; }
  export DISPLAY=":$(head -n1 "$work/display")"
  setsid "$build/tools/test_picture/kelvo-test-picture" 2>"$work/picture.log" &
  pids+=($!)
  echo "demo: no DISPLAY; showing a test picture on Xvfb $DISPLAY" >&2
}

# The stand-in service with a fresh enrollment password for this run only:
# the service is told through its environment and the agent through standard
# input, never a command line. Sets password, service_url, viewer_url.
demo_start_service() {
  local binary=$1
  shift
  password=$(head -c 24 /dev/urandom | base64 | tr -d '/+=')
  # TMPDIR: its throwaway CA (with --tls) goes into the demo's folder too.
  KELVO_LOCAL_PASSWORD="$password" TMPDIR="$work" setsid "$binary" "$@" >"$work/service.log" 2>&1 &
  pids+=($!)
  service_url=$(wait_line "service " 10 "$work/service.log") || { cat "$work/service.log" >&2; exit 1; }
  viewer_url=$(wait_line "viewer " 10 "$work/service.log") || { cat "$work/service.log" >&2; exit 1; }
}

# Runs `tq-agent run` and starts it again whenever it ends, until the demo
# stops; waits until the service has seen it online.
demo_keep_agent_running() {
  local binary=$1
  (
    agent=
    # Stopped by the demo's clean-up: the agent goes with it, before the
    # service and the display.
    trap '[[ -n "$agent" ]] && kill "$agent" 2>/dev/null; wait; exit 0' TERM
    while [[ ! -e "$work/stopping" ]]; do
      TQ_NO_PORTMAP=1 setsid "$binary" run </dev/null >>"$work/agent.log" 2>&1 &
      agent=$!
      echo "$agent" >"$work/agent.pid"
      wait "$agent" && status=0 || status=$?
      [[ -e "$work/stopping" ]] && break
      echo "demo: the agent ended (status $status); starting it again in 2 s" >&2
      sleep 2
    done
  ) &
  pids+=($!)
  wait_line "agent online: " 20 "$work/service.log" >/dev/null || {
    echo "demo: the agent did not come online; its log:" >&2
    cat "$work/agent.log" >&2
    exit 1
  }
}

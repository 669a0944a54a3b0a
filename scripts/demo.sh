#!/bin/sh
# Tries Nimbrel without a server of your own: builds the test configuration,
# starts the test Gitea server with the user "ana" (password "secreto") and the
# projects ana/web and ana/documentos, and opens the window pointed at it, with
# its data in a folder of its own. Everything ends when the window's program ends.
set -eu
cd "$(dirname "$0")/.."
scripts/deps.sh build test
cmake -S . -B build/test -DNIMBREL_TESTING=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/test -j"$(nproc)" --target nimbrel nimbrel-cli >/dev/null

demo="$(mktemp -d "${TMPDIR:-/tmp}/nimbrel-demo.XXXXXX")"
python3 tests/support/gitea_server.py --ignore-stdin --root "$demo/servidor" --user ana:secreto \
    --repo ana/web --repo ana/documentos >"$demo/servidor.out" 2>"$demo/servidor.log" &
server=$!
trap 'kill "$server" 2>/dev/null; wait "$server" 2>/dev/null; rm -rf "$demo"' EXIT INT TERM
port=""
for _ in $(seq 100); do
    port="$(sed -n 's/^PORT \([0-9]*\)$/\1/p' "$demo/servidor.out")"
    [ -n "$port" ] && break
    kill -0 "$server" 2>/dev/null || break
    sleep 0.1
done
if [ -z "$port" ]; then
    echo "No se pudo arrancar el servidor de prueba:" >&2
    cat "$demo/servidor.log" >&2
    exit 1
fi
echo "Servidor de prueba: http://127.0.0.1:$port (usuario: ana, contraseña: secreto)"
echo "El servidor y los ajustes de esta prueba viven en $demo y se borran al salir de Nimbrel (bandeja: Salir)."
mkdir -p "$demo/datos"
NIMBREL_GITEA_URL="http://127.0.0.1:$port" NIMBREL_CONSOLE_URL="http://127.0.0.1:9" \
NIMBREL_UPDATE_URL="http://127.0.0.1:9/nimbrel.json" XDG_DATA_HOME="$demo/datos" \
    build/test/nimbrel

#!/bin/sh
# Checks that includes under src/ run one way, downhill: a file may include
# the header of its own folder and the headers of folders below its own,
# never one above. Also checks that every folder under src/ has its place in
# the order and that the README's Layout section lists the folders in the
# same order, top to bottom.
#
# Usage: layers.sh SOURCE_DIR
set -u

# The folders from the bottom up; each may include only those before it.
order="guard output fs select net proc run"

top=${1:?usage: layers.sh SOURCE_DIR}
status=0

rank() {
  i=0
  for room in $order; do
    if [ "$room" = "$1" ]; then
      echo "$i"
      return
    fi
    i=$((i + 1))
  done
  echo -1
}

for dir in "$top"/src/*/; do
  room=$(basename "$dir")
  if [ "$(rank "$room")" -lt 0 ]; then
    echo "src/$room: folder has no place in the layer order ($order)"
    status=1
  fi
done

for file in "$top"/src/*/*.h "$top"/src/*/*.cc; do
  [ -f "$file" ] || continue
  room=$(basename "$(dirname "$file")")
  own=$(rank "$room")
  # Quoted includes naming a folder: "folder/file.h".
  for target in $(sed -n 's|^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([A-Za-z0-9_]*\)/[^"]*".*|\1|p' "$file"); do
    to=$(rank "$target")
    if [ "$to" -lt 0 ]; then
      echo "src/$room/$(basename "$file"): includes a header of $target, which has no place in the layer order"
      status=1
    elif [ "$to" -gt "$own" ]; then
      echo "src/$room/$(basename "$file"): includes a header of $target, a layer above $room"
      status=1
    fi
  done
done

# The README lists the folders from the top down.
listed=$(sed -n '/^## Layout/,/^## /s|^- `src/\([A-Za-z0-9_]*\)`.*|\1|p' "$top/README.md" | tr '\n' ' ')
wanted=$(echo "$order" | awk '{ for (i = NF; i > 0; i--) printf "%s ", $i }')
if [ "$listed" != "$wanted" ]; then
  echo "README.md Layout lists \"$listed\"; the layer order from the top is \"$wanted\""
  status=1
fi

exit $status

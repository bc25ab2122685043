#!/bin/sh
# Regenerates the committed fixtures from the Natural Earth samples that
# python3-geopandas ships (run once; the tests read only the outputs):
#   capitals.geojson  capitals and their countries, plus Fiji and Russia,
#                     which cross the 180° meridian;
#   contains.json     random small polygons and points with the answers of
#                     shapely's contains, for points well away from edges.
set -eu
D=/usr/lib/python3/dist-packages/geopandas/datasets
OUT=$(dirname "$0")
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT
CITIES="'Paris','Berlin','Madrid','Rome','Warsaw','Vienna','Budapest','Stockholm','Oslo','Helsinki','Moscow','Kyiv','Ankara','Cairo','Nairobi','Pretoria','Abuja','Beijing','Tokyo','New Delhi','Bangkok','Hanoi','Canberra','Ottawa','Mexico City','Brasília','Buenos Aires','Lima','Bogota','Suva','Tehran','Kabul'"
COUNTRIES="'France','Germany','Spain','Italy','Poland','Austria','Hungary','Sweden','Norway','Finland','Russia','Ukraine','Turkey','Egypt','Kenya','South Africa','Nigeria','China','Japan','India','Thailand','Vietnam','Australia','Canada','Mexico','Brazil','Argentina','Peru','Colombia','Fiji','Iran','Afghanistan'"
ogr2ogr -f GeoJSON -lco COORDINATE_PRECISION=6 "$TMP/cities.geojson" "$D/naturalearth_cities/naturalearth_cities.shp" -where "name IN ($CITIES)" -select name
ogr2ogr -f GeoJSON -lco COORDINATE_PRECISION=6 "$TMP/countries.geojson" "$D/naturalearth_lowres/naturalearth_lowres.shp" -where "name IN ($COUNTRIES)" -select name
/usr/bin/python3 - "$TMP" "$OUT" <<'PY'
import json, random, sys
from shapely.geometry import shape, Point, Polygon
tmp, out = sys.argv[1], sys.argv[2]
cities = json.load(open(tmp + "/cities.geojson"))["features"]
countries = json.load(open(tmp + "/countries.geojson"))["features"]
capital_of = {"Paris":"France","Berlin":"Germany","Madrid":"Spain","Rome":"Italy","Warsaw":"Poland","Vienna":"Austria",
  "Budapest":"Hungary","Stockholm":"Sweden","Oslo":"Norway","Helsinki":"Finland","Moscow":"Russia","Kyiv":"Ukraine",
  "Ankara":"Turkey","Cairo":"Egypt","Nairobi":"Kenya","Pretoria":"South Africa","Abuja":"Nigeria","Beijing":"China",
  "Tokyo":"Japan","New Delhi":"India","Bangkok":"Thailand","Hanoi":"Vietnam","Canberra":"Australia","Ottawa":"Canada",
  "Mexico City":"Mexico","Brasília":"Brazil","Buenos Aires":"Argentina","Lima":"Peru","Bogota":"Colombia","Suva":"Fiji",
  "Tehran":"Iran","Kabul":"Afghanistan"}
shapes = {c["properties"]["name"]: shape(c["geometry"]) for c in countries}
pairs = []
for c in cities:
    name = c["properties"]["name"]
    country = capital_of.get(name)
    if country in shapes and shapes[country].contains(shape(c["geometry"])):
        pairs.append({"city": name, "country": country, "point": c["geometry"]["coordinates"]})
json.dump({"capitals": pairs, "countries": [{"name": c["properties"]["name"], "geometry": c["geometry"]} for c in countries]},
          open(out + "/capitals.geojson", "w"), separators=(",", ":"))
random.seed(11)
cases = []
while len(cases) < 60:
    cx, cy = random.uniform(-179, 179), random.uniform(-70, 70)
    n = random.randint(3, 12)
    angles = sorted(random.uniform(0, 6.283) for _ in range(n))
    import math
    ring = [(cx + random.uniform(0.001, 0.005) * math.cos(a), cy + random.uniform(0.001, 0.005) * math.sin(a)) for a in angles]
    poly = Polygon(ring)
    if not poly.is_valid:
        continue
    pts = []
    while len(pts) < 20:
        p = Point(cx + random.uniform(-0.006, 0.006), cy + random.uniform(-0.006, 0.006))
        if poly.exterior.distance(p) > 1e-5:
            pts.append({"p": [p.x, p.y], "in": poly.contains(p)})
    cases.append({"ring": [list(v) for v in ring] + [list(ring[0])], "points": pts})
json.dump(cases, open(out + "/contains.json", "w"), separators=(",", ":"))
PY

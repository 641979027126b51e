# The dovrane server image, built from Debian 12 packages only.
#
#   podman build -t dovrane .            (or docker build)
#   podman run -p 8080:8080 -v dovrane-data:/var/lib/dovrane/data dovrane
#
# Stage one compiles the Release binary; stage two is debian:12-slim with the
# binary, the shared libraries it was linked against (worked out from the
# binary itself, so the list cannot drift from the build), libcurl (opened
# at run time for S3 and CI token checks), CA certificates and curl for the
# health check. The server runs as an unprivileged user; its database and
# local object store live under /var/lib/dovrane/data, a volume.

# BASE: a Debian 12 image; scripts/image-check.sh passes one it built with
# debootstrap where no image registry can be reached.
ARG BASE=debian:12-slim

FROM ${BASE} AS build
ARG JOBS=2
RUN apt-get update -qq \
 && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
      build-essential cmake ninja-build pkg-config binutils \
      libboost1.81-dev libboost-url1.81-dev libcurl4-openssl-dev libsqlite3-dev \
      libssl-dev zlib1g-dev nlohmann-json3-dev libyaml-cpp-dev libfmt-dev \
      libexpected-dev libre2-dev libsodium-dev libexpat1-dev libpq-dev \
 && apt-get clean && rm -rf /var/lib/apt/lists/*
WORKDIR /src
COPY . .
RUN cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DDOVRANE_TESTS=OFF \
      -DDOVRANE_VERSION="$(cat VERSION)" \
 && cmake --build build -j "${JOBS}" \
 && strip build/dovrane \
 && build/dovrane --version
# The Debian packages that hold the libraries the binary names (NEEDED),
# plus libcurl4, which it opens with dlopen.
RUN for lib in $(objdump -p build/dovrane | awk '/NEEDED/ {print $2}'); do \
      path=$(ldconfig -p | awk -v l="$lib" '$1 == l {print $NF; exit}'); \
      dpkg -S "$(readlink -f "$path")" 2>/dev/null || dpkg -S "$path"; \
    done | cut -d: -f1 | sort -u > /runtime-packages \
 && echo libcurl4 >> /runtime-packages \
 && cat /runtime-packages

FROM ${BASE}
COPY --from=build /runtime-packages /tmp/runtime-packages
RUN apt-get update -qq \
 && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
      ca-certificates curl $(cat /tmp/runtime-packages) \
 && apt-get clean && rm -rf /var/lib/apt/lists/* /tmp/runtime-packages \
 && groupadd --system --gid 10001 dovrane \
 && useradd --system --uid 10001 --gid dovrane --home-dir /var/lib/dovrane --shell /usr/sbin/nologin dovrane \
 && install -d -o dovrane -g dovrane -m 0750 /var/lib/dovrane /var/lib/dovrane/data
COPY --from=build /src/build/dovrane /usr/local/bin/dovrane

USER 10001:10001
WORKDIR /var/lib/dovrane
ENV DOVRANE_SERVER_HOST=0.0.0.0 \
    DOVRANE_SERVER_PORT=8080 \
    DOVRANE_DATABASE_PATH=/var/lib/dovrane/data/dovrane.db \
    DOVRANE_STORAGE_LOCAL_PATH=/var/lib/dovrane/data/objects
VOLUME ["/var/lib/dovrane/data"]
# 8080: the service; 9090: metrics, when DOVRANE_SERVER_METRICS_ADDR=:9090.
EXPOSE 8080 9090
# /healthz answers on any host name and needs no credentials.
HEALTHCHECK --interval=30s --timeout=5s --start-period=10s --retries=3 \
  CMD curl -fsS -o /dev/null "http://127.0.0.1:${DOVRANE_SERVER_PORT}/healthz" || exit 1
# SIGTERM drains requests in flight for up to 30 s, then exits 0.
STOPSIGNAL SIGTERM
ENTRYPOINT ["/usr/local/bin/dovrane"]
CMD ["serve"]

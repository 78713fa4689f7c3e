"""A store on a PostgreSQL server (through psycopg 3), and a throwaway server for tests and examples.

``PostgresStore(dsn)`` keeps one table per collection, named like SQLite's (the collection name,
quoted as an identifier), with the columns ``id``, ``rev`` and ``record``: the record in the same
tagged JSON text as SQLite. Text, not ``jsonb``: ``jsonb`` reorders dict keys, turns -0.0 into 0 and
refuses strings holding NUL, so it would not give back what was saved (docs/scale-out.md has the
figures). Table names and values never reach SQL as text: names are quoted by ``sql.Identifier``,
values are parameters.
"""

from __future__ import annotations

import contextlib
import glob
import hashlib
import os
import shutil
import subprocess
import tempfile
import threading
from collections.abc import Iterator, Sequence
from typing import Any

from .store import _OWNER_COLUMNS, OWNERS_TABLE, DatabaseStore, StoreDescription, _Prepared, owner_id

_MAX_NAME = 63  # bytes in a PostgreSQL identifier; longer ones are cut by the server
_DDL_LOCK = 0x766F726E  # advisory lock taken while creating tables (two processes may race)


def _psycopg() -> Any:
    try:
        import psycopg
    except ImportError as error:  # pragma: no cover - an optional dependency
        raise ImportError("PostgresStore needs psycopg 3: pip install 'vorn[postgres]'") from error
    return psycopg


def table_name(collection: str) -> str:
    """The table of a collection: its name, unless longer than PostgreSQL keeps (63 bytes); then
    its first bytes and a hash of the whole, so that two long names never end up in one table."""
    raw = collection.encode()
    if len(raw) <= _MAX_NAME:
        return collection
    digest = hashlib.sha256(raw).hexdigest()[:16]
    return raw[: _MAX_NAME - 17].decode("utf-8", "ignore") + "~" + digest


def _masked(dsn: str) -> str:
    """The DSN without its password, for messages."""
    try:
        from psycopg.conninfo import conninfo_to_dict, make_conninfo

        params = conninfo_to_dict(dsn)
    except Exception:
        return "<dsn>"
    if "password" in params:
        params["password"] = "***"
    return make_conninfo("", **params)


class PostgresStore(DatabaseStore):
    """Records on a PostgreSQL server; one connection per thread and process.

    ``dsn`` is a libpq connection string or URI. Keep passwords out of it (use a password file,
    ``PGPASSFILE``, or the server's peer/certificate authentication): the DSN is what a
    :class:`StoreDescription` carries to other processes."""

    def __init__(self, dsn: str) -> None:
        super().__init__()
        self._psycopg = _psycopg()
        self.dsn = str(dsn)
        self._local = threading.local()
        self._statements: dict[tuple[str, str | None], Any] = {}

    def __repr__(self) -> str:
        return f"PostgresStore({_masked(self.dsn)!r})"

    def description(self) -> StoreDescription:
        return StoreDescription(owner_id(type(self)), (self.dsn,))

    def _db(self) -> Any:
        db = getattr(self._local, "db", None)
        if db is None or db.closed or db.broken or getattr(self._local, "pid", None) != os.getpid():
            # a new connection: none yet, the last one lost (server restarted), or a fork's parent's
            db = self._psycopg.connect(self.dsn, autocommit=True)
            self._local.db, self._local.pid = db, os.getpid()
        return db

    def _statement(self, template: str, collection: str | None) -> Any:
        key = (template, collection)
        statement = self._statements.get(key)
        if statement is None:
            sql = self._psycopg.sql
            statement = sql.SQL(template)
            if collection is not None:
                statement = statement.format(table=sql.Identifier(table_name(collection)))
            self._statements[key] = statement
        return statement

    def _execute(self, cursor: Any, template: str, collection: str | None, params: Sequence = ()) -> Any:
        if cursor is None:
            cursor = self._db().cursor()
        cursor.execute(self._statement(template, collection), tuple(params))
        return cursor

    @contextlib.contextmanager
    def _transaction(self) -> Iterator[Any]:
        db = self._db()
        with db.transaction(), db.cursor() as cursor:
            yield cursor

    def _create_table(self, collection: str) -> None:
        columns = (
            _OWNER_COLUMNS
            if collection == OWNERS_TABLE
            else '(id TEXT COLLATE "C" PRIMARY KEY, rev BIGINT NOT NULL, record TEXT NOT NULL)'
        )
        with self._transaction() as cursor:
            cursor.execute("SELECT pg_advisory_xact_lock(%s)", (_DDL_LOCK,))
            self._execute(cursor, "CREATE TABLE IF NOT EXISTS {table} " + columns, collection)

    # New records are inserted unless present; stored ones updated only from their expected revision.
    _INSERT = (
        "INSERT INTO {table} (id, rev, record) SELECT * FROM unnest(%s::text[], %s::bigint[], %s::text[]) "
        "ON CONFLICT (id) DO NOTHING RETURNING id"
    )
    _UPDATE = (
        "UPDATE {table} AS t SET rev = u.rev, record = u.record "
        "FROM unnest(%s::text[], %s::bigint[], %s::text[]) AS u (id, rev, record) "
        "WHERE t.id = u.id AND t.rev = u.rev - 1 RETURNING t.id"
    )

    def _write(self, cursor: Any, collection: str, rows: list[_Prepared]) -> set[str]:
        written: set[str] = set()
        for template, part in (
            (self._INSERT, [p for p in rows if p.expected == 0]),
            (self._UPDATE, [p for p in rows if p.expected != 0]),
        ):
            if part:
                params = ([p.id_value for p in part], [p.revision for p in part], [p.text for p in part])
                written.update(row[0] for row in self._execute(cursor, template, collection, params).fetchall())
        return written

    def _revisions(self, cursor: Any, collection: str, ids: list[str]) -> dict[str, int]:
        found = self._execute(cursor, "SELECT id, rev FROM {table} WHERE id = ANY(%s)", collection, (ids,))
        return dict(found.fetchall())

    def close(self) -> None:
        """Closes this thread's connection (another is opened on next use)."""
        db = getattr(self._local, "db", None)
        if db is not None:
            db.close()
            self._local.db = None


# ---- a throwaway server -------------------------------------------------------------------------


def server_bin_dir() -> str:
    """The directory of PostgreSQL's server programs (initdb, pg_ctl): $VORN_PG_BIN, else the
    newest /usr/lib/postgresql/*/bin (Debian's postgresql package), else where PATH finds initdb."""
    explicit = os.environ.get("VORN_PG_BIN")
    candidates = [explicit] if explicit else []
    candidates += sorted(
        glob.glob("/usr/lib/postgresql/*/bin"),
        key=lambda p: int(p.split("/")[-2]) if p.split("/")[-2].isdigit() else 0,
        reverse=True,
    )
    found = shutil.which("initdb")
    if found:
        candidates.append(os.path.dirname(os.path.realpath(found)))
    for directory in candidates:
        if os.path.isfile(os.path.join(directory, "initdb")) and os.path.isfile(os.path.join(directory, "pg_ctl")):
            return directory
    raise RuntimeError(
        "PostgreSQL's initdb and pg_ctl were not found: install Debian's postgresql package "
        "(scripts/setup.sh does) or set VORN_PG_BIN"
    )


class TemporaryServer:
    """A PostgreSQL server in a temporary directory, reachable only through a Unix socket there.

    For tests and examples: it trusts every local connection through that socket (the directory is
    private to its owner) and is removed with its data by :meth:`stop`. Run as root, the server runs
    as the unprivileged user ``nobody`` (PostgreSQL refuses to run as root)::

        with TemporaryServer() as server:
            store = PostgresStore(server.dsn())
    """

    USER = "vorn"

    def __init__(self, bin_dir: str | None = None, run_as: str = "nobody") -> None:
        self.bin_dir = bin_dir or server_bin_dir()
        self.run_as = run_as if os.geteuid() == 0 else None
        self.directory: str | None = None

    def _run(self, *args: str) -> None:
        result = subprocess.run(
            [os.path.join(self.bin_dir, args[0]), *args[1:]],
            capture_output=True,
            text=True,
            user=self.run_as,
            cwd=self.directory,
            timeout=120,
        )
        if result.returncode != 0:
            output = result.stderr.strip() or result.stdout.strip()
            raise RuntimeError(f"{args[0]} failed ({result.returncode}): {output}")

    def start(self) -> TemporaryServer:
        self.directory = tempfile.mkdtemp(prefix="vorn-pg-")
        if self.run_as:
            import pwd

            user = pwd.getpwnam(self.run_as)
            os.chown(self.directory, user.pw_uid, user.pw_gid)
        data = os.path.join(self.directory, "data")
        try:
            self._run("initdb", "-D", data, "-U", self.USER, "--auth=trust", "-E", "UTF8", "--locale=C", "--no-sync")
            self._run(
                "pg_ctl",
                "-D",
                data,
                "-l",
                os.path.join(self.directory, "server.log"),
                "-w",
                "-t",
                "60",
                "-o",
                f"-k {self.directory} -c listen_addresses=",
                "start",
            )
        except BaseException:
            shutil.rmtree(self.directory, ignore_errors=True)
            self.directory = None
            raise
        return self

    def dsn(self, schema: str | None = None) -> str:
        """The connection string of the server (tables in ``schema`` when given)."""
        if self.directory is None:
            raise RuntimeError("the server is not running")
        dsn = f"host={self.directory} port=5432 user={self.USER} dbname=postgres"
        return dsn + (f" options='-c search_path={schema}'" if schema else "")

    def create_schema(self, schema: str) -> str:
        """Creates an empty schema; returns the DSN whose tables go there."""
        psycopg = _psycopg()
        with psycopg.connect(self.dsn(), autocommit=True) as db:
            db.execute(psycopg.sql.SQL("CREATE SCHEMA {}").format(psycopg.sql.Identifier(schema)))
        return self.dsn(schema)

    def stop(self) -> None:
        if self.directory is None:
            return
        try:
            self._run("pg_ctl", "-D", os.path.join(self.directory, "data"), "-m", "fast", "-w", "stop")
        finally:
            shutil.rmtree(self.directory, ignore_errors=True)
            self.directory = None

    def __enter__(self) -> TemporaryServer:
        return self.start()

    def __exit__(self, *exc: Any) -> None:
        self.stop()

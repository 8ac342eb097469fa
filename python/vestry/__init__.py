"""vestry: ClickHouse access for applications that work with several databases on one server.

The modules are independent: import the one you need (``vestry.pool``, ``vestry.tandem``,
``vestry.joinery``, ``vestry.client``, ``vestry.config``).
"""

// In no row of the table.

"""The families of figures of scripts/bench, one module each: what a family
measures (its measure functions, by the name `--only` takes) and the rows it
adds to the table (its render function). common.py is what they share."""

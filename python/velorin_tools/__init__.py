"""Python-side tools for the ``velorin`` low-thrust transfer predictor."""

// Usage: node validate.cjs FILE.har — prints "valid" or the schema errors as JSON; exit 1 when invalid.
const fs = require('fs');
const validate = require('har-validator');

const document = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
validate.har(document).then(
  () => console.log('valid'),
  (error) => {
    console.log(JSON.stringify(error.errors || String(error), null, 1));
    process.exit(1);
  });
